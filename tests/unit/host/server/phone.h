/*
 * A Phone connects over loopback, then keeps a receive pending that feeds a MessageParser and
 * queues whole messages in inbox, from which next() and nextReply() take them. Nothing moves
 * unless runUntil or runFor turns the io_context, and as a server under test shares it, waiting
 * for the phone also drives the server. The other helpers build wire frames and read this
 * process's log, which logFolder sends to a temporary folder.
 */
#pragma once

// A phone for tests: a real TLS-PSK client on the test's io_context, and the
// helpers that drive that context until something happened.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/log.h"
#include "kit/security/device_proof.h"
#include "kit/security/secure_channel.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"
#include "kit/wire/session.h"

namespace velloro::testing {

using namespace std::chrono_literals;

// The condition is tested before the first turn and again after each handler or 5 ms of quiet, so
// it must bear being called many times. When it already holds, nothing is run at all.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(5ms);
  }
  return true;
}

// Runs the loop for the whole span with no condition; tests use it to show that something does not
// happen.
inline void runFor(asio::io_context& io, std::chrono::milliseconds span) {
  auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) io.run_one_for(5ms);
}

inline Bytes frame(MessageType type, BytesView payload = {}) {
  return encode(type, payload);
}

inline Bytes commandFrame(const HostCommand& command) {
  return encode(MessageType::command, encodeJSON(command));
}

// The proof is made from key and device. Passing another phone's key gives a well-formed command
// whose proof is wrong.
inline Bytes identifyFrame(const std::string& device, const Bytes& key, bool away = false) {
  return commandFrame(
      cmd::Identify{device, DeviceProof::make(DeviceProof::Purpose::session, key, device), away});
}

// Puts several frames into one buffer, so that they leave in a single send.
inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class Phone {
 public:
  explicit Phone(asio::io_context& io) : io(io) {}
  ~Phone() {
    if (link) link->cancel();
  }

  // True once the handshake succeeded; false when it failed or timed out.
  bool connect(std::uint16_t port, const std::string& identity, const Bytes& key,
               std::chrono::milliseconds timeout = 5000ms) {
    // Shared with the callback, because after a timeout connect() has returned while the callback
    // may still be waiting to run.
    auto finished = std::make_shared<bool>(false);
    link = TlsConnection::connect(
        io, "127.0.0.1", port, SecureChannel::connectionParameters(identity, key),
        [this, finished, alive = std::weak_ptr(alive)](std::error_code error) {
          if (alive.expired()) return;
          readyError = error;
          *finished = true;
        });
    if (!runUntil(
            io, [&] { return *finished; }, timeout))
      return false;
    // A failed handshake also marks the phone closed, so later waits end at once. A timeout leaves
    // closed false.
    if (readyError) {
      closed = true;
      return false;
    }
    read();
    return true;
  }

  void send(Bytes data) { link->send(std::move(data)); }
  void close() {
    link->cancel();
    closed = true;
  }

  // The next message, or nothing when none arrives in time.
  std::optional<Message> next(std::chrono::milliseconds timeout = 3000ms) {
    // Inbox is looked at again after the wait, so messages that came before the close are still
    // handed out. Closed with an empty inbox gives nothing, without waiting.
    if (!runUntil(
            io, [&] { return !inbox.empty() || closed; }, timeout) ||
        inbox.empty()) {
      return std::nullopt;
    }
    auto message = std::move(inbox.front());
    inbox.pop_front();
    return message;
  }

  // The next reply, skipping media and hello messages.
  std::optional<HostReply> nextReply(std::chrono::milliseconds timeout = 3000ms) {
    // One deadline covers all skipped messages, so a steady stream of media cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!message) return std::nullopt;
      if (message->type != MessageType::reply) continue;
      auto reply = decodeHostReply(message->payload);
      if (reply) return *reply;
    }
    return std::nullopt;
  }

  bool waitClosed(std::chrono::milliseconds timeout = 3000ms) {
    return runUntil(
        io, [&] { return closed; }, timeout);
  }

  bool paused = false;
  std::shared_ptr<TlsConnection> link;
  std::deque<Message> inbox;
  bool closed = false;
  std::error_code readyError;

  // Each chunk asks for the next one, until paused, an error or unreadable data. reading is true
  // while a receive is pending.
  void read() {
    if (paused || closed) return;
    reading = true;
    link->receive([this, alive = std::weak_ptr(alive)](std::error_code error, Bytes chunk) {
      if (alive.expired()) return;  // this phone is gone
      reading = false;
      if (error) {
        closed = true;
        return;
      }
      auto messages = parser.feed(chunk);
      if (!messages) {
        closed = true;
        return;
      }
      for (auto& m : *messages) inbox.push_back(std::move(m));
      read();
    });
  }
  void resume() {
    paused = false;
    // A receive still pending goes on by itself once paused is false; a second one beside it must
    // not be started.
    if (!reading) read();
  }

 private:
  asio::io_context& io;
  MessageParser parser;
  bool reading = false;
  // Dies with the phone. Callbacks hold only a weak_ptr to it and return before touching `this`
  // when it has expired.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// The log file of this test process, without time stamps.
inline std::string logFolder() {
  // Runs once per process, on the first call, which must come before the log chooses its place;
  // the fixture's SetUp sees to that.
  static std::string folder = [] {
    std::string path = "/tmp/velloro-server-test-XXXXXX";
    if (!::mkdtemp(path.data())) std::abort();
    ::setenv("XDG_STATE_HOME", path.c_str(), 1);
    static const std::string* kept = new std::string(path);  // outlives static destruction
    // The log's writer thread may still add a line while this runs: never throw at exit.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*kept, ignored);
    });
    return path;
  }();
  return folder;
}

// Returns the lines of the whole process so far, earlier tests included, so tests compare counts
// taken before and after.
inline std::vector<std::string> logLines() {
  flushLog();
  std::vector<std::string> lines;
  std::ifstream file(logFolder() + "/velloro/VelloroHost.log");
  std::string line;
  while (std::getline(file, line)) {
    // Cuts up to the first blank, where the time stamp ends. A line without a blank is kept whole.
    auto space = line.find(' ');
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return lines;
}

inline std::size_t countLines(const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : logLines()) count += line == text;
  return count;
}

}  // namespace velloro::testing
