// The phone side's own quick connections against the server: enrollment, then quick
// commands and a file on a side channel while a session runs.

#include <fstream>

#include "kit/client/quick_link.h"
#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

class QuickLinks : public ServerFixture {};

TEST_F(QuickLinks, EnrollThenQuickCommandsAndAFileBesideARunningSession) {
  makeServer();
  server->setOnEnroll([this](const EnrollRequest& request) -> std::optional<EnrollReply> {
    auto key = SecureChannel::newKey();
    keys["phoneC"] = key;
    names["phoneC"] = request.name;
    asio::post(io, [this] {
      server->updateKeys(keys, std::nullopt);
      server->updateAccess(remoteAllowed, names);
    });
    return EnrollReply{"mac", "Desk", {"127.0.0.1"}, "phoneC", key, std::nullopt};
  });
  auto code = SecureChannel::newKey();
  server->updateKeys(keys, code);
  QuickLink::Network network;
  network.isHomeConnection = [](const TlsConnection&) { return true; };
  network.onHomeNetwork = [] { return true; };

  Pairing invitation{"mac",         "Desk",
                     {"127.0.0.1"}, *server->pairingListenerPort(),
                     code,          std::string(pairingDeviceLabel)};
  std::optional<std::optional<Pairing>> enrolled;
  QuickLink::enroll(
      io, invitation, "Cleo's phone", std::nullopt, QuickLink::Timeout(5),
      [&](std::optional<Pairing> pairing) { enrolled = pairing; }, network);
  ASSERT_TRUE(runUntil(io, [&] { return enrolled.has_value(); }));
  ASSERT_TRUE(*enrolled);
  auto pairing = **enrolled;
  EXPECT_EQ(pairing.device, "phoneC");
  ASSERT_TRUE(runUntil(io, [&] { return server->sessionListenerPort().has_value(); }));
  pairing.port = port();

  auto& running = session("phoneA");
  std::optional<bool> sent;
  QuickLink::sendCommands(
      io, pairing, {cmd::SetClipboard{"quick", false}, cmd::Darken{true}}, false,
      QuickLink::Timeout(5), [&](bool ok) { sent = ok; }, network);
  ASSERT_TRUE(runUntil(io, [&] { return sent.has_value(); }));
  EXPECT_TRUE(*sent);
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("pasteboard: set quick"); }));
  EXPECT_FALSE(journal.has("system: darken"));

  auto file = logFolder() + "/note.txt";
  {
    std::ofstream out(file);
    out << "hello";
  }
  std::optional<FilesOutcome> outcome;
  QuickLink::sendFiles(
      io, pairing, {file}, QuickLink::Timeout(5), [&](FilesOutcome result) { outcome = result; },
      network);
  ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));
  EXPECT_TRUE(outcome->sent) << outcome->problem;
  EXPECT_TRUE(runUntil(io, [&] { return journal.has("files: write 5"); }));
  EXPECT_FALSE(running.closed);
  EXPECT_EQ(statuses.back(), "connected Ann's phone");
}

}  // namespace
}  // namespace velloro::testing
