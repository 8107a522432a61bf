/*
 * Runs a D-Bus daemon of its own for a test and lets the test answer on it. The constructor writes
 * the daemon's configuration, starts it and takes its address; serve() then claims a name and
 * hands back an object for the caller to fill in, and run() starts answering. Names and objects
 * share one connection.
 */
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace velloro::test {

// A private bus daemon listening at <root>/<label> and, on it, a service of our own on its own
// event loop thread. No service folders: nothing (a secret store, a notification server) is
// started on demand.
class PrivateBus {
 public:
  PrivateBus(const std::filesystem::path& root, const std::string& label) {
    auto config = root / (label + ".conf");
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (root / label).string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                 "--nopidfile", "--print-address=1"},
        std::map<std::string, std::string>{});
    // --print-address=1 puts the address on stdout, where firstLine() reads it; with no line
    // within five seconds, address stays empty.
    if (auto line = daemon->firstLine(std::chrono::seconds(5))) address = *line;
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    // The objects hang on the connection and its loop thread, so they go first and the daemon
    // last.
    objects.clear();
    if (service) service->leaveEventLoop();
    service.reset();
    daemon.reset();
  }

  sdbus::IObject& serve(const std::string& name, const std::string& path) {
    if (!service) service = sdbus::createSessionBusConnectionWithAddress(address);
    service->requestName(name);
    objects.push_back(sdbus::createObject(*service, path));
    // The reference outlives later serve() calls: a growing vector moves the pointers, not the
    // objects.
    return *objects.back();
  }
  // Needs an earlier serve(), since service is null until then.
  void run() { service->enterEventLoopAsync(); }

  std::string address;
  std::unique_ptr<ChildProcess> daemon;
  std::unique_ptr<sdbus::IConnection> service;
  std::vector<std::unique_ptr<sdbus::IObject>> objects;
};

}  // namespace velloro::test
