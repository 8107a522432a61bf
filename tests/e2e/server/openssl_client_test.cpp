// A session opened by openssl s_client with frames built by hand: the server must
// admit it and answer, whatever client library the phone uses.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (auto b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

class OpenSslClient : public ServerFixture {};

TEST_F(OpenSslClient, HandBuiltFramesAreAdmittedAndAnswered) {
  makeServer();
  auto folder = logFolder();
  auto input = folder + "/frames.bin";
  auto output = folder + "/answer.bin";
  // identify, then a request for the clipboard's text.
  fakes.pasteboard->content = "on the desktop";
  auto key = keys.at("phoneA");
  Bytes frames;
  auto add = [&](MessageType type, const std::string& json) {
    std::uint32_t length = static_cast<std::uint32_t>(json.size() + 1);
    frames.push_back(static_cast<std::uint8_t>(length >> 24));
    frames.push_back(static_cast<std::uint8_t>(length >> 16));
    frames.push_back(static_cast<std::uint8_t>(length >> 8));
    frames.push_back(static_cast<std::uint8_t>(length));
    frames.push_back(static_cast<std::uint8_t>(type));
    frames.insert(frames.end(), json.begin(), json.end());
  };
  auto proof = DeviceProof::make(DeviceProof::Purpose::session, key, "phoneA");
  auto proofJSON = toString(encodeJSON(HostCommand{cmd::Identify{"phoneA", proof, false}}));
  add(MessageType::command, proofJSON);
  add(MessageType::command, "{\"requestText\":{}}");
  {
    std::ofstream file(input, std::ios::binary);
    file.write(reinterpret_cast<const char*>(frames.data()), static_cast<long>(frames.size()));
  }
  // s_client keeps reading its input; a sleep keeps stdin open long enough for the answer.
  std::string command = "(cat '" + input +
                        "'; sleep 2) | timeout 10 openssl s_client -quiet -no_ign_eof -tls1_2 "
                        "-cipher PSK-AES128-GCM-SHA256 -psk_identity phoneA -psk " +
                        hex(key) + " -connect 127.0.0.1:" + std::to_string(port()) + " > '" +
                        output + "' 2>/dev/null";
  std::thread client([command] { (void)std::system(command.c_str()); });
  runUntil(
      io, [&] { return server->hasSession(); }, 5000ms);
  runFor(io, 300ms);
  std::vector<std::string> seen = statuses;
  // Let the client finish while the server keeps running.
  bool done = false;
  std::thread waiter([&] {
    client.join();
    done = true;
  });
  runUntil(
      io, [&] { return done; }, 10000ms);
  waiter.join();

  std::ifstream file(output, std::ios::binary);
  Bytes answer((std::istreambuf_iterator<char>(file)), {});
  MessageParser parser;
  auto messages = parser.feed(answer);
  ASSERT_TRUE(messages);
  std::vector<HostReply> replies;
  for (const auto& message : *messages) {
    if (message.type != MessageType::reply) continue;
    if (auto reply = decodeHostReply(message.payload)) replies.push_back(*reply);
  }
  ASSERT_GE(replies.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<reply::Access>(replies[0]));
  EXPECT_FALSE(std::get<reply::Access>(replies[0]).refused);
  ASSERT_TRUE(std::holds_alternative<reply::Clipboard>(replies[1]));
  EXPECT_EQ(std::get<reply::Clipboard>(replies[1]).value, "on the desktop");
  EXPECT_EQ(seen.back(), "connected Ann's phone");
}

}  // namespace
}  // namespace velloro::testing
