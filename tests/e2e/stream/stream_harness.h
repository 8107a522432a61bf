#pragma once

// The pieces of a streaming end-to-end run: a private X server, the real velloro-host in
// private folders, a private sound server, and a test phone that pairs, opens a session and
// records everything the host sends.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <sys/types.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kit/media/encoded_frame.h"
#include "kit/security/pairing.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"
#include "kit/wire/session.h"

namespace velloro::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& path);
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// A loopback port nobody listens on right now.
std::uint16_t freePort();

// A child in its own process group; the whole group is ended with the object.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // `environment` replaces the whole environment; stdout and stderr go to `output`.
  // `keep` names a descriptor the child inherits; all others above 2 are closed.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const fs::path& output, int keep = -1);
  // Runs to the end; the exit status, or -1 when it took longer than `limit`.
  int run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const fs::path& output, std::chrono::milliseconds limit);
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Xvfb on a display number it picks itself.
class PrivateX {
 public:
  explicit PrivateX(const std::string& screen = "1280x720x24");
  bool running() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  Child server_;
  std::string name_;
};

// Draws on the root window; one per thread.
class Painter {
 public:
  explicit Painter(const std::string& display);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool connected() const { return screen_ != nullptr; }
  int width() const;
  int height() const;
  void fill(std::uint32_t rgb, int x, int y, int width, int height);
  void fillScreen(std::uint32_t rgb) { fill(rgb, 0, 0, width(), height()); }
  // A screen of blocks in fresh colours, different every call: costly for any encoder.
  void noise(std::uint32_t seed);
  // Returns once the X server has carried out everything sent.
  void sync();
  // The root window's pixels, 4 bytes each (blue, green, red, unused); empty on failure.
  std::vector<std::uint8_t> screenshot();

 private:
  xcb_connection_t* connection_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

// Keeps the whole screen changing from its own thread until stopped.
class Animator {
 public:
  explicit Animator(const std::string& display);
  ~Animator();
  Animator(const Animator&) = delete;
  Animator& operator=(const Animator&) = delete;
  std::uint32_t steps() const { return steps_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> steps_{0};
  std::thread thread_;
};

// pulseaudio with a null sink "speakers" as the default output.
class PrivateSound {
 public:
  explicit PrivateSound(const fs::path& folder);
  // Empty when it runs, else what went wrong.
  const std::string& problem() const { return problem_; }
  // For clients: PULSE_SERVER=unix:<socket>.
  std::string serverVariable() const;
  std::vector<std::string> clientEnvironment() const;

 private:
  fs::path folder_;
  Child server_;
  std::string problem_;
};

// velloro-host --headless with a pairing code, in private XDG folders below `folder`.
class Host {
 public:
  // Empty when it started and shows its code, else what went wrong.
  std::string start(const fs::path& folder, const std::string& display,
                    const std::vector<std::string>& extraEnvironment = {});
  std::string output() const { return readFile(folder_ / "host.out"); }
  std::string log() const { return readFile(folder_ / "state/velloro/VelloroHost.log"); }
  bool logHas(const std::string& line) const { return log().find(line) != std::string::npos; }
  // Resident memory in KiB; 0 when the process is gone.
  long residentKiB() const;
  bool running() { return process_.running(); }
  void stop() { process_.stop(); }
  pid_t pid() const { return process_.pid(); }

  std::uint16_t sessionPort = 0;
  std::uint16_t pairingPort = 0;
  std::string code;

 private:
  fs::path folder_;
  Child process_;
};

struct Arrival {
  Message message;
  Clock::time_point at;
};

// One video message as the phone sees it: a frame, with the format sent right before it.
struct VideoArrival {
  EncodedFrame encoded;
  Clock::time_point at;
  std::size_t index = 0;  // of the frame among all arrivals
};
std::vector<VideoArrival> videoOf(std::span<const Arrival> arrivals);

// A phone on its own thread. Everything it receives is kept in arrival order.
class Phone {
 public:
  Phone();
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Enrolls over the pairing port with the shown code; the pairing names 127.0.0.1.
  std::optional<Pairing> pair(std::uint16_t port, const std::string& code);
  // Connects to the pairing's session port on 127.0.0.1, identifies, and starts reading.
  // False when no connection could be made.
  bool open(const Pairing& pairing);
  void send(MessageType type, Bytes payload = {});
  void command(const HostCommand& command) { send(MessageType::command, encodeJSON(command)); }

  // While paused, the socket is not read, so the host's sends back up.
  void pauseReading();
  void resumeReading();
  bool closed();
  // Bytes the kernel holds for this connection at both ends: what the host wrote and the
  // phone has not read yet.
  std::size_t queuedBytes();

  std::size_t count();
  std::vector<Arrival> arrivals(std::size_t from = 0);
  // Waits until `condition` holds for the arrivals from `from` on.
  bool waitUntil(std::size_t from, const std::function<bool(std::span<const Arrival>)>& condition,
                 std::chrono::milliseconds limit);
  std::size_t countOf(MessageType type, std::size_t from = 0);

 private:
  void readNext();
  template <class F>
  auto onLoop(F&& work) -> decltype(work());

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<TlsConnection> connection_;  // loop thread only
  std::atomic<std::uint16_t> localPort_{0};
  MessageParser parser_;                       // loop thread only
  bool reading_ = false;                       // loop thread only: a receive is outstanding
  bool paused_ = false;                        // loop thread only

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  bool closed_ = false;
};

}  // namespace velloro::e2e
