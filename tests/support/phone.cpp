/*
 * Plays the phone's side of a session: it pairs with a host, connects over TLS and records each
 * parsed message with its arrival time. Network work runs on one loop thread, and connection_,
 * paused_ and reading_ are touched only there, so the public calls post their work to it. Results
 * cross back through arrivals_ and closed_, guarded by lock_ and announced through changed_. A
 * test normally calls pair(), then open(), and then waits on or copies the arrivals.
 */
#include "tests/support/phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "kit/client/quick_link.h"

namespace velloro::test {

using namespace std::chrono_literals;

// Joins each frame with the format directly before it. For format, frame, frame, the first frame
// carries the format and the second has none. The stored index counts within the given span, not
// within the phone's whole record.
std::vector<VideoArrival> videoOf(std::span<const Arrival> arrivals) {
  std::vector<VideoArrival> video;
  std::optional<VideoFormat> format;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Message& m = arrivals[i].message;
    if (m.type == MessageType::videoFormat) {
      auto decoded = decodeVideoFormat(m.payload);
      format = decoded ? std::optional<VideoFormat>(*decoded) : std::nullopt;
    } else if (m.type == MessageType::videoFrame) {
      auto frame = decodeVideoFrame(m.payload);
      // A frame that cannot be decoded is left out, yet it still uses up the format before it.
      if (frame) video.push_back({EncodedFrame{*frame, format}, arrivals[i].at, i});
      format.reset();
    } else {
      format.reset();  // a format belongs only to the frame right behind it
    }
  }
  return video;
}

// The work guard keeps io_.run() from returning while nothing is queued yet.
Phone::Phone() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Phone::~Phone() {
  onLoop([this] {
    if (connection_) connection_->cancel();
    return 0;
  });
  work_.reset();
  io_.stop();
  thread_.join();
}

template <class F>
auto Phone::onLoop(F&& work) -> decltype(work()) {
  // The posted lambda only refers to task, which works because get() holds this frame until the
  // result is set. Calling this from the loop thread would wait forever on itself. An exception
  // from the work comes out of get().
  std::packaged_task<decltype(work())()> task(std::forward<F>(work));
  auto result = task.get_future();
  asio::post(io_, [&task] { task(); });
  return result.get();
}

std::optional<Pairing> Phone::pair(std::uint16_t port, const std::string& code) {
  auto invitation = Pairing::manual("Mac", {"127.0.0.1"}, port, code);
  if (!invitation) return std::nullopt;
  // Shared, because the wait below may give up after 20 seconds while the handler can still fire
  // and set the value.
  auto done = std::make_shared<std::promise<std::optional<Pairing>>>();
  auto result = done->get_future();
  asio::post(io_, [this, done, invitation] {
    QuickLink::enroll(
        io_, *invitation, "Stream phone", std::nullopt, QuickLink::Timeout(10),
        [done](std::optional<Pairing> pairing) { done->set_value(std::move(pairing)); });
  });
  if (result.wait_for(20s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

bool Phone::open(const Pairing& pairing) {
  const std::uint16_t port = pairing.port;
  // Right after pairing the host reopens its session port with the new key, so the first
  // attempt may be turned away; a phone tries again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // With five attempts of up to 10 s and four pauses of 0.3 s, open() gives up after about 51 s
    // at the latest.
    if (attempt > 0) std::this_thread::sleep_for(300ms);
    auto ready = std::make_shared<std::promise<bool>>();
    auto result = ready->get_future();
    asio::post(io_, [this, ready, pairing, port] {
      connection_ = TlsConnection::connect(
          io_, "127.0.0.1", port, SecureChannel::connectionParameters(pairing),
          [this, ready, pairing](std::error_code error) {
            if (error) return ready->set_value(false);
            localPort_ = connection_->localEndpoint().port();
            connection_->send(QuickLink::openingBytes(pairing, false, false));
            readNext();
            // Set last, so when open() returns true the local port is known, the opening bytes are
            // handed over and reading has begun.
            ready->set_value(true);
          });
    });
    if (result.wait_for(10s) == std::future_status::ready && result.get()) return true;
  }
  return false;
}

void Phone::readNext() {
  // reading_ allows one receive at a time. Pausing does not cancel a pending one, so one more
  // chunk may be recorded after pauseReading(), and resuming before it arrives must not start a
  // second.
  if (paused_ || reading_ || !connection_) return;
  reading_ = true;
  connection_->receive([this](std::error_code error, Bytes chunk) {
    reading_ = false;
    // Taken once per chunk, so messages completed by the same chunk share one time.
    const auto now = Clock::now();
    bool good = !error;
    std::vector<Message> messages;
    if (good) {
      auto parsed = parser_.feed(chunk);
      good = parsed.has_value();
      if (good) messages = std::move(*parsed);
    }
    {
      std::lock_guard guard(lock_);
      // A transport error and bytes the parser rejects both count as closed, and reading is not
      // started again below.
      if (!good) closed_ = true;
      for (Message& m : messages) arrivals_.push_back({std::move(m), now});
    }
    changed_.notify_all();
    if (good) readNext();
  });
}

void Phone::send(MessageType type, Bytes payload) {
  Bytes frame = encode(type, payload);
  asio::post(io_, [this, frame = std::move(frame)]() mutable {
    // Without a connection the message is dropped silently; the caller has already returned by
    // then.
    if (connection_) connection_->send(std::move(frame));
  });
}

void Phone::pauseReading() {
  onLoop([this] {
    paused_ = true;
    return 0;
  });
}

void Phone::resumeReading() {
  onLoop([this] {
    paused_ = false;
    readNext();
    return 0;
  });
}

bool Phone::closed() {
  std::lock_guard guard(lock_);
  return closed_;
}

bool Phone::limitReceiveBuffer(int bytes) {
  const unsigned port = localPort_.load();
  std::error_code ec;
  // Finds the connection's socket by its local port among this process's open descriptors.
  // getsockname() fails on anything that is not a socket, which skips it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    unsigned found = 0;
    if (address.ss_family == AF_INET)
      found = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
      found = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    if (found != port) continue;
    // Linux doubles the requested size for its own bookkeeping, so 65536 becomes 131072 if the
    // system limit allows it.
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
  }
  return false;
}

std::size_t Phone::queuedBytes() {
  const unsigned port = localPort_.load();
  const auto portOf = [](const std::string& address) {
    const auto colon = address.rfind(':');
    // Ports are in hex after the last colon: "0100007F:1F90" gives 8080.
    return colon == std::string::npos
               ? 0u
               : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
  };
  std::size_t total = 0;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(name);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;  // queues: "tx:rx" in hex
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = queues.find(':');
      // Matching either end counts both sockets of the loopback connection, so bytes waiting at
      // the host's side are included.
      if (colon == std::string::npos || (portOf(local) != port && portOf(remote) != port)) continue;
      // Queues of "00000010:00000020" add 16 + 32 = 48 bytes.
      total += std::stoul(queues.substr(0, colon), nullptr, 16) +
               std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return total;
}

std::size_t Phone::count() {
  std::lock_guard guard(lock_);
  return arrivals_.size();
}

std::vector<Arrival> Phone::arrivals(std::size_t from) {
  std::lock_guard guard(lock_);
  if (from >= arrivals_.size()) return {};
  return std::vector<Arrival>(arrivals_.begin() + static_cast<long>(from), arrivals_.end());
}

bool Phone::waitUntil(std::size_t from,
                      const std::function<bool(std::span<const Arrival>)>& condition,
                      std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // The condition runs with lock_ held, so it must work from its span alone and not call count()
  // or arrivals(), which take the same lock. A from beyond the end gives an empty span: 5 with
  // three arrivals becomes 3. A closed connection does not end the wait by itself.
  return changed_.wait_for(guard, limit, [&] {
    return condition(std::span<const Arrival>(arrivals_).subspan(std::min(from, arrivals_.size())));
  });
}

std::size_t Phone::countOf(MessageType type, std::size_t from) {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  // Each comparison adds 0 or 1; a from past the end yields 0.
  for (std::size_t i = from; i < arrivals_.size(); ++i) n += arrivals_[i].message.type == type;
  return n;
}

}  // namespace velloro::test
