// Pairing end to end: a phone enrolls with the shown code, then connects with its own
// key; after it pairs again, only the new key opens a session.

#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

class Pairing : public ServerFixture {
 protected:
  // What the model does: a key for the phone, the code withdrawn, the keys handed over.
  void actAsModel() {
    server->setOnEnroll([this](const EnrollRequest& request) -> std::optional<EnrollReply> {
      auto key = SecureChannel::newKey();
      keys["phoneC"] = key;
      names["phoneC"] = request.name;
      asio::post(io, [this] {
        server->updateKeys(keys, std::nullopt);
        server->updateAccess(remoteAllowed, names);
      });
      return EnrollReply{"mac", "Desk", {"192.168.1.10"}, "phoneC", key, port()};
    });
  }

  std::optional<EnrollReply> enroll(const Bytes& code, const std::string& name) {
    Phone phone(io);
    if (!phone.connect(*server->pairingListenerPort(), std::string(pairingDeviceLabel), code)) {
      return std::nullopt;
    }
    phone.send(frame(
        MessageType::enroll,
        encodeJSON(EnrollRequest{name, DeviceProof::make(DeviceProof::Purpose::enroll, code, name),
                                 std::nullopt, std::nullopt})));
    auto message = phone.next();
    if (!message || message->type != MessageType::enrolled) return std::nullopt;
    auto reply = decodeEnrollReply(message->payload);
    if (!reply) return std::nullopt;
    return *reply;
  }
};

TEST_F(Pairing, EnrollThenSessionWithTheNewKeyAndNotWithTheOldAfterPairingAgain) {
  makeServer();
  actAsModel();
  auto code = SecureChannel::newKey();
  server->updateKeys(keys, code);
  auto pairingPort = *server->pairingListenerPort();

  auto first = enroll(code, "Cleo's phone");
  ASSERT_TRUE(first);
  ASSERT_TRUE(runUntil(io, [&] { return !server->pairingListenerPort(); }));
  // The code was used: the pairing port is closed.
  Phone again(io);
  EXPECT_FALSE(again.connect(pairingPort, std::string(pairingDeviceLabel), code));

  ASSERT_TRUE(runUntil(io, [&] { return server->sessionListenerPort().has_value(); }));
  {
    Phone phone(io);
    ASSERT_TRUE(phone.connect(port(), first->device, first->key));
    phone.send(identifyFrame(first->device, first->key));
    auto access = phone.nextReply();
    ASSERT_TRUE(access && std::holds_alternative<reply::Access>(*access));
    ASSERT_TRUE(runUntil(io, [&] { return server->hasSession(); }));
    EXPECT_EQ(statuses.back(), "connected Cleo's phone");
  }

  auto secondCode = SecureChannel::newKey();
  server->updateKeys(keys, secondCode);
  auto second = enroll(secondCode, "Cleo's phone");
  ASSERT_TRUE(second);
  ASSERT_TRUE(runUntil(io, [&] { return !server->pairingListenerPort(); }));
  ASSERT_TRUE(runUntil(io, [&] { return server->sessionListenerPort().has_value(); }));
  Phone stale(io);
  EXPECT_FALSE(stale.connect(port(), first->device, first->key));
  Phone fresh(io);
  EXPECT_TRUE(fresh.connect(port(), second->device, second->key));
}

// Tests listen on port 0: the free port picked first is the one phones were told, so a
// reopening for new keys keeps it, and it is named even while the listener reopens.
TEST_F(Pairing, AFreePortPickedOnceIsKeptAcrossReopenings) {
  makeServer();
  ASSERT_TRUE(runUntil(io, [&] { return server->sessionListenerPort().has_value(); }));
  const std::uint16_t first = *server->sessionListenerPort();
  keys["phoneC"] = SecureChannel::newKey();
  server->updateKeys(keys, std::nullopt);
  EXPECT_EQ(server->sessionListenerPort(), first);  // what an enrollment reply names now
  runFor(io, 100ms);
  ASSERT_TRUE(runUntil(io, [&] { return server->sessionListenerPort().has_value(); }));
  EXPECT_EQ(*server->sessionListenerPort(), first);
  Phone phone(io);
  EXPECT_TRUE(phone.connect(first, "phoneC", keys["phoneC"]));
}

}  // namespace
}  // namespace velloro::testing
