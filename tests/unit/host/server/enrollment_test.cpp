// The pairing port: one enroll message, its proof, the model's answer.

#include "kit/security/device_proof.h"
#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

// Compares only up to the opening parenthesis, so the text after it may differ from line to line.
std::size_t wrongCodeLines() {
  std::size_t count = 0;
  for (const auto& line : logLines()) count += line.starts_with("pairing: wrong code (");
  return count;
}

// Opens the pairing port with a fresh code and plays the model behind it. A phone first connects
// with the code as the channel key, then sends an enroll message whose proof is checked, and only
// then does the model's answer count.
class Enrollment : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    makeServer();
    // Stands in for the model: it notes the name and returns a reply, or nothing when the test
    // wants a refusal.
    server->setOnEnroll([this](const EnrollRequest& request) -> std::optional<EnrollReply> {
      requests.push_back(request.name);
      if (!accepts) return std::nullopt;
      return EnrollReply{"mac-id", "Desk", {"192.168.1.10"}, "phoneC", Bytes(32, 3), 47811};
    });
    // Handing over a code is what opens the pairing port; without one there is no listener.
    server->updateKeys(keys, code);
  }
  // Returns 0 while the port is closed.
  std::uint16_t pairingPort() { return server->pairingListenerPort().value_or(0); }
  // The proof covers the name and is made with proofKey, which can differ from the channel's key
  // to produce a bad proof on a good connection.
  Bytes enrollFrame(const std::string& name, const Bytes& proofKey) {
    EnrollRequest request{name, DeviceProof::make(DeviceProof::Purpose::enroll, proofKey, name),
                          std::nullopt, std::nullopt};
    return frame(MessageType::enroll, encodeJSON(request));
  }
  bool connectPairing(Phone& phone, const Bytes& key) {
    return phone.connect(pairingPort(), std::string(pairingDeviceLabel), key);
  }

  Bytes code = SecureChannel::newKey();
  bool accepts = true;
  std::vector<std::string> requests;
};

TEST_F(Enrollment, AValidRequestIsAnsweredAndClosedAfterTheReply) {
  ASSERT_NE(pairingPort(), 0);
  auto added = countLines("pairing: iPhone added");
  Phone phone(io);
  ASSERT_TRUE(connectPairing(phone, code));
  phone.send(enrollFrame("Cleo's phone", code));
  auto message = phone.next();
  ASSERT_TRUE(message);
  ASSERT_EQ(message->type, MessageType::enrolled);
  auto reply = decodeEnrollReply(message->payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->device, "phoneC");
  EXPECT_EQ(requests, std::vector<std::string>{"Cleo's phone"});
  EXPECT_EQ(countLines("pairing: iPhone added"), added + 1);
  // The host must not close at once: the phone needs time to read the reply. After 50 ms the
  // connection is still open, and it closes later.
  runFor(io, 50ms);
  EXPECT_FALSE(phone.closed);
  EXPECT_TRUE(phone.waitClosed());

  // The model withdraws the code: the port closes and the code cannot be used again.
  server->updateKeys(keys, std::nullopt);
  EXPECT_FALSE(server->pairingListenerPort());
}

// A phone's write may reach the host in pieces, cut anywhere.
TEST_F(Enrollment, ARequestCutAnywhereIsStillAnswered) {
  auto request = enrollFrame("Cleo's phone", code);
  // The cuts fall inside the first bytes, in the middle and just before the last byte.
  for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{6},
                          request.size() / 2, request.size() - 1}) {
    Phone phone(io);
    ASSERT_TRUE(connectPairing(phone, code)) << cut;
    phone.send(Bytes(request.begin(), request.begin() + static_cast<long>(cut)));
    // The pause lets the first piece arrive alone; otherwise both could be read together and
    // nothing would be tested.
    runFor(io, 20ms);
    phone.send(Bytes(request.begin() + static_cast<long>(cut), request.end()));
    auto message = phone.next();
    ASSERT_TRUE(message) << cut;
    EXPECT_EQ(message->type, MessageType::enrolled) << cut;
  }
  // One entry for each of the six cuts: an incomplete request must not reach the model, nor a
  // complete one reach it twice.
  EXPECT_EQ(requests.size(), 6u);
}

TEST_F(Enrollment, RefusalsAreLoggedAndClosed) {
  struct Case {
    const char* what;
    std::function<Bytes()> data;
    bool modelAccepts;
  };
  std::vector<Case> cases{
      {"proof with another key", [&] { return enrollFrame("Cleo", SecureChannel::newKey()); },
       true},
      {"proof for another name",
       [&] {
         // The name sent has a trailing space that the proof does not cover, so names must match
         // exactly, without trimming.
         EnrollRequest request{"Cleo ",
                               DeviceProof::make(DeviceProof::Purpose::enroll, code, "Cleo"),
                               std::nullopt, std::nullopt};
         return frame(MessageType::enroll, encodeJSON(request));
       },
       true},
      {"not JSON", [&] { return frame(MessageType::enroll, toBytes("{")); }, true},
      {"incomplete",
       [&] {
         auto bytes = enrollFrame("Cleo", code);
         // One byte short, so the message never completes, and the host still has to end the
         // connection and log a refusal.
         bytes.resize(bytes.size() - 1);
         return bytes;
       },
       true},
      {"model refuses", [&] { return enrollFrame("Cleo", code); }, false},
  };
  for (const auto& c : cases) {
    accepts = c.modelAccepts;
    auto refused = countLines("pairing: refused");
    Phone phone(io);
    ASSERT_TRUE(connectPairing(phone, code)) << c.what;
    phone.send(c.data());
    EXPECT_TRUE(phone.waitClosed()) << c.what;
    // The phone is closed without any message, so it cannot learn from a reply why it was refused.
    EXPECT_FALSE(phone.next(10ms)) << c.what;
    EXPECT_EQ(countLines("pairing: refused"), refused + 1) << c.what;
  }
}

TEST_F(Enrollment, AnythingButAnEnrollHeaderIsClosedSilently) {
  auto refused = countLines("pairing: refused");
  Phone phone(io);
  ASSERT_TRUE(connectPairing(phone, code));
  // A message of another type ends the connection too, but unlike the cases above it leaves no
  // refusal in the log.
  phone.send(frame(MessageType::ping));
  EXPECT_TRUE(phone.waitClosed());
  EXPECT_EQ(countLines("pairing: refused"), refused);
}

TEST_F(Enrollment, AWrongCodeFailsTheHandshakeAndANewCodeReplacesTheOld) {
  Phone wrong(io);
  auto before = wrongCodeLines();
  EXPECT_FALSE(connectPairing(wrong, SecureChannel::newKey()));
  // The phone may see the failure before the host has written its line, so the test waits for it.
  EXPECT_TRUE(runUntil(io, [&] { return wrongCodeLines() == before + 1; }));
  auto newCode = SecureChannel::newKey();
  // The new code takes effect at once: the old one fails from here on, though the port stays in
  // use.
  server->updateKeys(keys, newCode);
  Phone old(io);
  EXPECT_FALSE(connectPairing(old, code));
  Phone fresh(io);
  EXPECT_TRUE(connectPairing(fresh, newCode));
}

TEST_F(Enrollment, TwelveWrongCodesWriteTenLines) {
  auto before = wrongCodeLines();
  for (int i = 0; i < 12; ++i) {
    Phone wrong(io);
    EXPECT_FALSE(connectPairing(wrong, SecureChannel::newKey()));
  }
  // Leaves time for late lines, so that an eleventh would be counted and fail the test.
  runFor(io, 100ms);
  EXPECT_EQ(wrongCodeLines(), before + 10);
}

TEST_F(Enrollment, TheNinthOpenEnrollmentIsCancelledAndSilentOnesTimeOut) {
  std::vector<std::unique_ptr<Phone>> open;
  // Eight phones connect and say nothing, which fills the places for open enrollments. The ninth
  // fails even with the right code.
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<Phone>(io));
    ASSERT_TRUE(connectPairing(*open.back(), code)) << i;
  }
  Phone ninth(io);
  EXPECT_FALSE(connectPairing(ninth, code));
  // Nobody sends anything here, so the connections can only end because the host gives up waiting.
  EXPECT_TRUE(runUntil(io, [&] {
    return std::all_of(open.begin(), open.end(), [](auto& p) { return p->closed; });
  }));
}

}  // namespace
}  // namespace velloro::testing
