/*
 * Runs one HostServer on the fakes, with shortened timings, and connects real Phone clients to it.
 * A test first sets fields such as home, remoteAllowed or adjustServices, then calls makeServer,
 * and only then connect or session. Server, phones and fakes share io and journal, and the status
 * and session callbacks are kept as text, so a test can compare a whole history.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/unit/host/server/fakes.h"
#include "tests/unit/host/server/phone.h"

namespace velloro::testing {

// Tests rely on how these relate: 500 ms of waiting is past pendingLimit, 200 ms is not, and
// silenceLimit spans five heartbeat periods.
inline ServerTimings fastTimings() {
  ServerTimings t;
  t.pendingLimit = 400ms;
  t.enrollLimit = 400ms;
  t.enrollCloseDelay = 150ms;
  t.refusalCloseDelay = 150ms;
  t.listenerRetryDelay = 20ms;
  t.heartbeatPeriod = 50ms;
  t.silenceLimit = 250ms;
  t.defaultStreamDelay = 150ms;
  t.windowRestorePause = 10ms;
  t.physicalDisplayPause = 10ms;
  t.secondDarkenDelay = 50ms;
  t.lockPollPeriod = 50ms;
  t.clipboardPollPeriod = 50ms;
  t.unlockDelay = 50ms;
  t.displayOffDelay = 50ms;
  t.sleepDelay = 50ms;
  t.fitWindowDelay = 10ms;
  t.inputSourceDelay = 10ms;
  return t;
}

inline std::string statusText(const Status& status) {
  switch (status.kind) {
    case Status::Kind::stopped:
      return "stopped";
    case Status::Kind::listening:
      return "listening";
    case Status::Kind::connected:
      return "connected " + status.text;
    case Status::Kind::error:
      return "error " + status.text;
  }
  return "?";
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { logFolder(); }
  void TearDown() override {
    // Phones go first and cancel their links, then the server; the poll runs what both left queued
    // while journal and io still exist.
    phones.clear();
    server.reset();
    io.poll();
  }

  void makeServer(ServerTimings timings = fastTimings()) {
    ServerEnvironment environment;
    environment.pairingPort = 0;
    environment.hostAddresses = [] { return std::vector<std::string>{"192.168.1.10"}; };
    // Read through the field on each call, so a test can change it while the server runs.
    // remoteAllowed and names are passed once and need another updateAccess.
    environment.allowsSleep = [this] { return allowsSleep; };
    environment.usesVirtualDisplay = [this] { return usesVirtualDisplay; };
    environment.isHomeConnection = [this](const TlsConnection&) { return home; };
    auto services = makeFakeServices(io, journal, fakes);
    if (adjustServices) adjustServices(services);
    server = HostServer::create(io, keys, 0, "Desk", std::move(services), environment, timings);
    // Set before startListening, so that the first "listening" is recorded too.
    server->setOnStatus([this](const Status& status) { statuses.push_back(statusText(status)); });
    server->setOnSession([this](const std::optional<std::string>& name,
                                const std::optional<std::string>& device, bool away) {
      sessions.push_back(name.value_or("-") + "/" + device.value_or("-") +
                         (away ? "/away" : "/home"));
    });
    server->startListening(5);
    server->updateAccess(remoteAllowed, names);
  }

  std::uint16_t port() { return server->sessionListenerPort().value_or(0); }

  // The reference stays good when phones grows, as the vector holds pointers. An unknown device
  // makes keys.at throw.
  Phone& connect(const std::string& device = "phoneA") {
    phones.push_back(std::make_unique<Phone>(io));
    auto& phone = *phones.back();
    EXPECT_TRUE(phone.connect(port(), device, keys.at(device)));
    return phone;
  }

  // A session of `device`, identified at home, through its first reply.
  Phone& session(const std::string& device = "phoneA") {
    auto& phone = connect(device);
    phone.send(identifyFrame(device, keys.at(device)));
    // Takes the access reply out of the inbox, so a test's own nextReply starts with what follows
    // it.
    auto access = phone.nextReply();
    EXPECT_TRUE(access && std::holds_alternative<reply::Access>(*access));
    EXPECT_TRUE(runUntil(io, [&] { return server->hasSession(); }));
    return phone;
  }

  asio::io_context io;
  // Keeps io from stopping when it runs out of work, which would make the timed runs return at
  // once.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  Journal journal;
  Fakes fakes;
  DeviceKeys keys{{"phoneA", SecureChannel::newKey()},
                  {"phoneB", SecureChannel::newKey()},
                  {std::string(legacyDeviceID), SecureChannel::newKey()}};
  std::set<std::string> remoteAllowed;
  std::map<std::string, std::string> names{{"phoneA", "Ann's phone"}, {"phoneB", "Ben's phone"}};
  bool home = true;
  bool allowsSleep = false;
  bool usesVirtualDisplay = true;
  std::function<void(ServerServices&)> adjustServices;  // before the server is made
  std::shared_ptr<HostServer> server;
  std::vector<std::string> statuses;
  std::vector<std::string> sessions;
  std::vector<std::unique_ptr<Phone>> phones;
};

}  // namespace velloro::testing
