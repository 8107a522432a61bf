#pragma once

// HTTPS POST requests that run on the main loop: libcurl's multi interface is driven by the
// loop's socket readiness and a timer, so no request has a thread or blocks the loop.
// Owned by the main thread (the io_context it is made with); completions run there.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace asio {
class io_context;
}

namespace velloro {

struct HttpsRequest {
  std::string url;  // https only; other schemes fail with status 0
  std::string contentType;
  std::string body;
  std::chrono::milliseconds timeout{10'000};
  // A PEM file of certificates trusted in addition to the system's.
  std::optional<std::string> extraCAFile;
};

class HttpsPoster {
 public:
  // The HTTP status of the answer; 0 when none arrived (network failure, certificate refused,
  // time-out). Runs once, later, on the loop; never when the poster is gone first.
  using Done = std::function<void(long status)>;

  explicit HttpsPoster(asio::io_context& io);
  ~HttpsPoster();
  HttpsPoster(const HttpsPoster&) = delete;
  HttpsPoster& operator=(const HttpsPoster&) = delete;

  void post(HttpsRequest request, Done done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velloro
