// `velloro session`: one session connection driven by JSON lines.

#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kit/security/addresses.h"
#include "kit/wire/control.h"
#include "kit/wire/session.h"
#include "tools/velloro/commands.h"

namespace velloro::tool {
namespace {

// Holds one connection to the host and drives it from a single event loop. Once an address
// answers, the opening bytes go out, and then three chains start: reads that print each decoded
// message as a JSON line, a repeating ping, and a detached thread that posts stdin lines to the
// loop. The chains share exitCode_, which is negative while the session runs. The first call of
// finish() sets it, flushes the connection and cancels the timers, and the loop then runs out of
// work and run() returns.
constexpr std::string_view kHelp =
    R"(usage: velloro session [--host-id ID] [--timeout S] [--linger S] [--media]

Opens a session with the host (the first address of the pairing that answers) and identifies
this device with its session proof. Sends a ping every 5 seconds.

Stdout: one JSON object per line for everything the host sends:
  {"reply": REPLY}           a reply, e.g. {"reply":{"access":{"remote":false,"refused":false,...}}}
  {"hello": HOST-INFO}       the stream started
  {"fileStart": HEADER}, {"fileData": {"bytes": N}}, {"fileEnd": {}}
  with --media also {"videoFormat": {"parameterSets": N}},
  {"videoFrame": {"keyframe": B, "pts": MICROSECONDS, "bytes": N}}, {"audio": {"bytes": N}}
Stdin: one JSON object per line, each with one member:
  {"command": COMMAND}       e.g. {"command":{"display":{"width":1170,"height":2532}}}
  {"input": INPUT-EVENT}     e.g. {"input":{"pointerMove":{"x":0.5,"y":0.5}}}
  {"keyframeRequest": {}}    {"ping": {}}
  Commands and input events are written as they travel to the host. Empty lines are skipped;
  other bad lines are reported on stderr and skipped.

When stdin ends, the session stays open --linger seconds more (default 1) for replies, then
closes with exit code 0. Exit codes: 4 the host turned this device down (not allowed from
away, or its key not accepted), 5 no answer within --timeout (default 10), 6 no connection
(nothing listens there, no route) or the connection closed, 7 another phone took over the
session.
)";

constexpr std::chrono::seconds kPingInterval{5};

// The handlers and the stdin thread hold a plain `this`, so the object has to outlive them. The
// caller must not destroy it normally once readingStdin() is true.
class Session {
 public:
  // The timers take io_, which works because io_ is declared before them and members are built in
  // declaration order.
  Session(Pairing pairing, double timeout, double linger, bool media)
      : pairing_(std::move(pairing)),
        timeout_(timeout),
        linger_(linger),
        media_(media),
        pingTimer_(io_),
        lingerTimer_(io_) {}

  // Blocks until the loop has no work left. A code still negative by then means the work ran out
  // without finish() being called, and that counts as a lost connection.
  int run() {
    QuickLink::race(io_, pairing_, QuickLink::Timeout(timeout_), {},
                    [this](QuickLink::RaceResult result) { onRace(std::move(result)); });
    io_.run();
    return exitCode_ < 0 ? exitConnectionLost : exitCode_;
  }

  // Set on the thread that calls run() and not reset when stdin ends, so the caller can read it
  // without a lock after run() returns.
  bool readingStdin() const { return readingStdin_; }

 private:
  void onRace(QuickLink::RaceResult result) {
    // connection_ is still null on this path, so finish() has nothing to flush.
    if (!result.winner) {
      const NoConnection why =
          noConnection(result.attempts, QuickLink::Timeout(timeout_), pairing_);
      return finish(why.code, why.message);
    }
    connection_ = result.winner;
    const bool home =
        HostKind::isHomeConnection(connection_->localEndpoint(), connection_->remoteEndpoint());
    // The opening bytes are sent before the ping timer and the stdin thread start, so no ping or
    // command can go ahead of them.
    connection_->send(QuickLink::openingBytes(pairing_, !home, false));
    receiveNext();
    schedulePing();
    startStdin();
  }

  // One read is outstanding at a time. A chunk may complete several messages or none, so parser_
  // stays in place between reads. Leaving without calling receiveNext() again is what ends the
  // chain.
  void receiveNext() {
    connection_->receive([this](std::error_code ec, Bytes chunk) {
      // finish() cancels the connection, so the read pending at that moment comes back here after
      // the outcome is already decided.
      if (exitCode_ >= 0) return;
      if (ec) return finish(exitConnectionLost, "the connection to the host closed.");
      auto messages = parser_.feed(chunk);
      if (!messages) return finish(exitConnectionLost, "the host sent a malformed frame.");
      for (const Message& message : *messages) {
        handle(message);
        // A message that ends the session also drops the rest of its chunk.
        if (exitCode_ >= 0) return;
      }
      receiveNext();
    });
  }

  // The last argument turns exceptions off, so malformed text gives a discarded value and does not
  // throw.
  static nlohmann::json jsonOf(const Bytes& json) {
    return nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  }

  // The nested braces build an object: key "fileData" with {{"bytes", 4096}} prints
  // {"fileData":{"bytes":4096}}. std::endl flushes, so a program reading the pipe gets each line
  // at once.
  void print(const char* key, nlohmann::json value) {
    std::cout << nlohmann::json{{key, std::move(value)}}.dump() << std::endl;
  }

  // A payload that fails to decode does not end the session. A bad reply is reported through
  // say(); the other decoded types are passed over silently, as are unknown message types.
  void handle(const Message& message) {
    switch (message.type) {
      case MessageType::reply: {
        auto reply = decodeHostReply(message.payload);
        if (!reply) {
          say("an undecodable reply was skipped (" + reply.error() + ")");
          return;
        }
        // Printed before the checks below, so the reply that ends the session also reaches stdout.
        print("reply", jsonOf(encodeJSON(*reply)));
        if (auto* access = std::get_if<reply::Access>(&*reply); access && access->refused) {
          return finish(exitRefused, "the host refused this device from away.");
        }
        if (std::holds_alternative<reply::Replaced>(*reply)) {
          return finish(exitReplaced, "another phone took over the session.");
        }
        return;
      }
      case MessageType::hello: {
        auto info = decodeHostInfo(message.payload);
        if (info) print("hello", jsonOf(encodeJSON(*info)));
        return;
      }
      case MessageType::fileStart: {
        auto header = decodeFileHeader(message.payload);
        if (header) print("fileStart", jsonOf(encodeJSON(*header)));
        return;
      }
      case MessageType::fileData:
        return print("fileData", {{"bytes", message.payload.size()}});
      case MessageType::fileEnd:
        return print("fileEnd", nlohmann::json::object());
      case MessageType::videoFormat:
        // Without --media the payload is not even decoded.
        if (media_) {
          auto format = decodeVideoFormat(message.payload);
          if (format) print("videoFormat", {{"parameterSets", format->parameterSets.size()}});
        }
        return;
      case MessageType::videoFrame:
        if (media_) {
          auto frame = decodeVideoFrame(message.payload);
          if (frame) {
            print("videoFrame", {{"keyframe", frame->isKeyframe},
                                 {"pts", frame->ptsMicros},
                                 {"bytes", frame->data.size()}});
          }
        }
        return;
      case MessageType::audio:
        if (media_) print("audio", {{"bytes", message.payload.size()}});
        return;
      default:
        return;
    }
  }

  void schedulePing() {
    pingTimer_.expires_after(kPingInterval);
    pingTimer_.async_wait([this](std::error_code ec) {
      // A cancelled wait arrives with an error. If the timer had already expired when finish()
      // ran, there is no error, and exitCode_ stops the chain instead.
      if (ec || exitCode_ >= 0) return;
      connection_->send(encode(MessageType::ping, {}));
      schedulePing();
    });
  }

  void startStdin() {
    readingStdin_ = true;
    // Blocking reads on their own thread: stdin may be a file, a pipe or a terminal. Lines
    // are handed to the loop thread, which alone touches the session.
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        // The line is captured by copy because the next getline overwrites it. Posts from this one
        // thread run in order, so onEndOfInput() comes after the last line.
        asio::post(io_, [this, line] { onLine(line); });
      }
      asio::post(io_, [this] { onEndOfInput(); });
    }).detach();
  }

  void onLine(const std::string& line) {
    if (exitCode_ >= 0) return;
    ++lineNumber_;
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto problem = [&](const std::string& what) {
      say("line " + std::to_string(lineNumber_) + " skipped: " + what);
    };
    // Text that is not JSON becomes a discarded value, which is no object, so it gets the same
    // report as a wrong shape.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object() || value.size() != 1) {
      return problem("expected an object with one member (command, input, keyframeRequest, ping)");
    }
    const std::string key = value.begin().key();
    // The decoders take bytes, so the member's value is written out again. What travels is the
    // re-encoded result of a successful decode, not the user's text.
    const Bytes inner = toBytes(value.begin().value().dump());
    if (key == "command") {
      auto command = decodeHostCommand(inner);
      if (!command) return problem(command.error());
      connection_->send(encode(MessageType::command, encodeJSON(*command)));
    } else if (key == "input") {
      auto event = decodeInputEvent(inner);
      if (!event) return problem(event.error());
      connection_->send(encode(MessageType::input, encodeJSON(*event)));
    } else if (key == "keyframeRequest") {
      connection_->send(encode(MessageType::keyframeRequest, {}));
    } else if (key == "ping") {
      connection_->send(encode(MessageType::ping, {}));
    } else {
      problem("unknown member \"" + key + "\"");
    }
  }

  // Reads and pings go on during the linger. Fractions count: 0.5 waits 500 ms.
  void onEndOfInput() {
    if (exitCode_ >= 0) return;
    lingerTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(linger_)));
    lingerTimer_.async_wait([this](std::error_code ec) {
      if (!ec) finish(exitOk, {});
    });
  }

  void finish(int code, std::string_view message) {
    // The first outcome wins; later calls change neither the code nor the message.
    if (exitCode_ >= 0) return;
    exitCode_ = code;
    if (!message.empty()) say(message);
    if (connection_) {
      // Let what is already queued (the last commands) go out before closing.
      auto connection = connection_;
      // The handler's own shared_ptr keeps the connection alive until the flush is done. The
      // cancel then ends the pending read, which would otherwise keep run() from returning.
      connection->send({}, [connection](std::error_code) { connection->cancel(); });
    }
    // A waiting timer counts as work for the loop, so run() would otherwise last until the next
    // ping or the end of the linger.
    pingTimer_.cancel();
    lingerTimer_.cancel();
  }

  Pairing pairing_;
  double timeout_;
  double linger_;
  bool media_;
  asio::io_context io_;
  asio::steady_timer pingTimer_;
  asio::steady_timer lingerTimer_;
  std::shared_ptr<TlsConnection> connection_;
  MessageParser parser_;
  // Negative while running; the exit code once finish() has been called.
  int exitCode_ = -1;
  int lineNumber_ = 0;
  bool readingStdin_ = false;
};

}  // namespace

int session(const Args& args) {
  Parsed p = parse(args, {"--host-id", "--timeout", "--linger"}, {"--media"});
  if (p.help) {
    std::cout << kHelp;
    return exitOk;
  }
  if (!p.error.empty() || !p.positional.empty()) {
    return usageError("session", p.error.empty() ? "takes no arguments" : p.error);
  }
  auto timeout = timeoutOf(p);
  if (!timeout) return exitUsage;
  double linger = 1.0;
  if (auto text = p.value("--linger")) {
    char* end = nullptr;
    linger = std::strtod(text->c_str(), &end);
    // Rejects an empty value and trailing text such as "5s". Written as !(linger >= 0), the test
    // catches NaN as well as negative numbers; the upper limit also excludes infinity.
    if (end == text->c_str() || *end != '\0' || !(linger >= 0) || linger > 86400) {
      return usageError("session", "--linger needs a number of seconds");
    }
  }
  int code = exitOk;
  // Without a pairing, the code to return comes back through the second argument.
  auto pairing = choosePairing(p, code);
  if (!pairing) return code;

  Session session(*pairing, *timeout, linger, p.has("--media"));
  code = session.run();
  // A normal return would destroy the io_context that the reader thread posts to. _exit skips
  // destructors and stream flushing, hence the explicit flushes.
  if (session.readingStdin()) {
    // The reader thread may still be blocked on stdin; end without waiting for it.
    std::cout.flush();
    std::cerr.flush();
    _exit(code);
  }
  return code;
}

}  // namespace velloro::tool
