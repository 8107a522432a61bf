#pragma once

// The test push relay (relay.py beside this file): HTTPS on 127.0.0.1 with a certificate from a
// throwaway CA made by openssl req, each request kept as one JSON line.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace velloro::test {

// `dir`/ca.pem, and the relay's relay.pem and relay.key for 127.0.0.1 and localhost.
inline bool makeRelayCertificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
  const auto path = [&](const char* name) { return (dir / name).string(); };
  const auto ca = "openssl req -x509" + ec + " -subj '/CN=Velloro test relay CA' -keyout " +
                  path("ca.key") + " -out " + path("ca.pem") + quiet;
  const auto relay = "openssl req -x509" + ec +
                     " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -CA " +
                     path("ca.pem") + " -CAkey " + path("ca.key") + " -keyout " +
                     path("relay.key") + " -out " + path("relay.pem") + quiet;
  return std::system(ca.c_str()) == 0 && std::system(relay.c_str()) == 0;
}

class Relay {
 public:
  // `answer`: a status, "never", or a file holding one (read at each request).
  Relay(const std::filesystem::path& certificates, std::filesystem::path requests,
        const std::string& answer)
      : requests_(std::move(requests)),
        process_({"python3", VELLORO_TEST_RELAY, (certificates / "relay.pem").string(),
                  (certificates / "relay.key").string(), requests_.string(), answer},
                 {}) {
    if (auto line = process_.firstLine(std::chrono::seconds(10))) port_ = *line;
  }

  // Empty when the relay did not start.
  const std::string& port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + port_; }

  std::vector<nlohmann::json> requests() const {
    std::ifstream in(requests_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path requests_;
  ChildProcess process_;
  std::string port_;
};

}  // namespace velloro::test
