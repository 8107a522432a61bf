#pragma once

// A test phone that pairs with a host, opens a session over loopback TLS and records
// everything the host sends.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

namespace velloro::test {

using Clock = std::chrono::steady_clock;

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
  // Caps this end's receive buffer (and so the window the host may fill), so that a pause
  // backs the host up after a few frames however slowly it sends. False when the socket
  // was not found.
  bool limitReceiveBuffer(int bytes);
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
  MessageParser parser_;  // loop thread only
  bool reading_ = false;  // loop thread only: a receive is outstanding
  bool paused_ = false;   // loop thread only

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  bool closed_ = false;
};

}  // namespace velloro::test
