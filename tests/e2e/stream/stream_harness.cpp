/*
 * Runs the programs of a streaming test as children, draws on their screen and records what a
 * phone receives. PrivateX, PrivateSound and Host start their servers through Child, then poll
 * with waitFor until a file, a socket or printed text shows that the server is ready. Phone owns a
 * loop thread: work on the connection is posted to it, and received messages land in arrivals_
 * under lock_, where the test's thread waits for them. A session needs Host::start first, then
 * Phone::pair with the port and code found there, then Phone::open with the resulting pairing.
 */
#include "tests/e2e/stream/stream_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>

#include "kit/client/quick_link.h"

namespace velloro::e2e {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so callers can poll for text in a file
// that does not exist yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls every 20 ms on the caller's thread. The check after the deadline catches a condition that
// came true during the last sleep, and makes a limit of 0 still test once.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back in network
// byte order. The probe is closed before returning, so the port is not reserved for the caller.
std::uint16_t freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// ---- Child ----

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const fs::path& output, int keep) {
  // One object holds one child at a time: an earlier one is ended before pid_ is overwritten.
  stop();
  // The pointer arrays are built before the fork and borrow the callers' strings. execve needs
  // both to end in a null pointer, and it does not search PATH, so argv[0] must be a path to the
  // program.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // O_APPEND keeps what an earlier run wrote to the same file, and lets stdout and stderr share
    // it without overwriting each other.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // Nothing of the test (the phone's sockets above all) may live on in the child.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep) ::close(fd);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // also from here, so a kill right away finds the group
  // True means only that the fork worked. If execve fails, the child exits with 127, which shows
  // up later through running() or run().
  return pid_ > 0;
}

int Child::run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const fs::path& output, std::chrono::milliseconds limit) {
  if (!start(argv, environment, output)) return -1;
  if (!waitFor([&] { return !running(); }, limit)) {
    stop();
    return -1;
  }
  // Follows the shell's convention: a normal exit gives its own status, and a death by signal
  // gives 128 plus the signal, so SIGKILL (9) becomes 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

// More than a query: the call that finds the child ended also reaps it, stores its status in
// status_ for run(), and kills what is left of its group.
bool Child::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    ::kill(-pid_, SIGKILL);  // whatever it started dies with it
    // Once reaped, the number can be given to another process, so it is forgotten here and no
    // later kill can reach a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  // Also protects the kill below: with pid_ at 0, kill(-pid_) would signal the test's own process
  // group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // The group gets five seconds to end after SIGTERM. The polling through running() reaps the
  // child and resets pid_; only when time runs out do SIGKILL and a blocking waitpid take over.
  if (!waitFor([&] { return !running(); }, 5s)) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
}

// ---- X ----

PrivateX::PrivateX(const std::string& screen) {
  char pattern[] = "/tmp/velloro-stream-x-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  const fs::path folder = pattern;
  const fs::path number = folder / "display";
  // Xvfb writes the display number to -displayfd once it accepts connections; a file descriptor
  // of a regular file opened for the child is simplest to pass through execve.
  const int fd = ::open(number.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  // F_DUPFD returns the lowest free descriptor from 50 up. The number stays the same across fork
  // and execve, so it can be passed to Xvfb as text and to Child::start as the one to keep.
  const int high = ::fcntl(fd, F_DUPFD, 50);  // survives the child's dup2 of 0 to 2
  ::close(fd);
  server_.start({"/usr/bin/Xvfb", "-displayfd", std::to_string(high), "-screen", "0", screen,
                 "-nolisten", "tcp", "-noreset"},
                {"PATH=/usr/bin:/bin"}, folder / "xvfb.log", high);
  ::close(high);
  std::string text;
  // Waits for the newline, not just for any text, since a number without it may be only half
  // written. A server that has already ended stops the wait early.
  waitFor([&] {
    text = readFile(number);
    return text.find('\n') != std::string::npos || !server_.running();
  }, 10s);
  fs::remove_all(folder);
  // With "99" and a newline in the file the name becomes ":99". Without a newline the name stays
  // empty, which is how running() reports failure.
  if (text.find('\n') != std::string::npos) name_ = ":" + text.substr(0, text.find('\n'));
}

Painter::Painter(const std::string& display) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  // screen_ stays null after a failed connection, and the drawing, sync and screenshot methods
  // test it and do nothing. The destructor still disconnects, as xcb requires even for a
  // connection in error.
  if (xcb_connection_has_error(connection_)) return;
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  gc_ = xcb_generate_id(connection_);
  // By default drawing on the root window is clipped by the windows above it; this mode paints
  // over them too.
  const std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  xcb_create_gc(connection_, gc_, screen_->root, XCB_GC_SUBWINDOW_MODE, &mode);
}

Painter::~Painter() { xcb_disconnect(connection_); }

int Painter::width() const { return screen_ ? screen_->width_in_pixels : 0; }
int Painter::height() const { return screen_ ? screen_->height_in_pixels : 0; }

void Painter::fill(std::uint32_t rgb, int x, int y, int w, int h) {
  if (!screen_) return;
  xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
  xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &rect);
  sync();
}

// The picture depends only on the seed and the screen size, so the same seed paints the same
// blocks again. A 1280x720 screen takes 160 by 90, or 14,400 rectangles.
void Painter::noise(std::uint32_t seed) {
  if (!screen_) return;
  std::mt19937 random(seed);
  constexpr int kBlock = 8;
  for (int y = 0; y < height(); y += kBlock) {
    for (int x = 0; x < width(); x += kBlock) {
      const std::uint32_t rgb = random() & 0xffffff;
      xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
      const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), kBlock,
                                 kBlock};
      xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &rect);
    }
  }
  sync();
}

std::vector<std::uint8_t> Painter::screenshot() {
  std::vector<std::uint8_t> pixels;
  if (!screen_) return pixels;
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0,
                    static_cast<std::uint16_t>(width()), static_cast<std::uint16_t>(height()), ~0u),
      nullptr);
  if (!image) return pixels;
  // This pointer leads into the reply itself, so the pixels must be copied out before the reply is
  // freed.
  const std::uint8_t* data = xcb_get_image_data(image);
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image));
  // Accepts only 4 bytes per pixel without row padding: 1280x720 must give 3,686,400 bytes. Any
  // other layout returns an empty vector.
  if (length == static_cast<std::size_t>(width()) * static_cast<std::size_t>(height()) * 4) {
    pixels.assign(data, data + length);
  }
  std::free(image);
  return pixels;
}

void Painter::sync() {
  // The X server handles one connection's requests in order, so the reply to this cheap query
  // proves that all earlier drawing was processed. Asking for the reply also flushes the requests
  // still buffered.
  if (screen_) std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

Animator::Animator(const std::string& display) {
  thread_ = std::thread([this, display] {
    // The connection is made on the thread that draws and closed there when the loop ends.
    Painter painter(display);
    while (!stop_) {
      // The counter doubles as the seed, so each step differs from the one before. It rises before
      // the drawing starts, so steps() may count a picture that is still being painted.
      painter.noise(++steps_);
      std::this_thread::sleep_for(10ms);
    }
  });
}

Animator::~Animator() {
  stop_ = true;
  thread_.join();
}

// ---- sound ----

PrivateSound::PrivateSound(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_ / "pulse");
  fs::permissions(folder_, fs::perms::owner_all);
  const fs::path socket = folder_ / "pulse" / "native";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before the server starts and reads it.
  std::ofstream(folder_ / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                       << socket.string() << "\n"
                                       << "load-module module-null-sink sink_name=speakers\n"
                                       << "set-default-sink speakers\n";
  // As root the server warns that it is meant for --system, then runs as asked.
  server_.start({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--system=false", "--disallow-exit",
                 "--exit-idle-time=-1", "--use-pid-file=false", "--log-target=stderr", "-F",
                 (folder_ / "server.pa").string()},
                {"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + folder_.string(),
                 "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                 "PULSE_RUNTIME_PATH=" + (folder_ / "pulse").string(),
                 "PULSE_STATE_PATH=" + (folder_ / "state").string(),
                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string(),
                 "PATH=/usr/bin:/bin"},
                folder_ / "server.log");
  // The wait also ends when the server dies, so the socket is checked once more to tell success
  // from failure.
  if (!waitFor([&] { return fs::exists(socket) || !server_.running(); }, 5s) || !fs::exists(socket)) {
    problem_ = "no sound server socket: " + readFile(folder_ / "server.log");
  }
}

std::string PrivateSound::serverVariable() const {
  return "PULSE_SERVER=unix:" + (folder_ / "pulse" / "native").string();
}

std::vector<std::string> PrivateSound::clientEnvironment() const {
  return {serverVariable(), "HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + folder_.string(),
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string(), "PATH=/usr/bin:/bin"};
}

// ---- host ----

std::string Host::start(const fs::path& folder, const std::string& display,
                        const std::vector<std::string>& extraEnvironment) {
  folder_ = folder;
  for (const char* sub : {"home", "config", "data", "state", "runtime"}) fs::create_directories(folder_ / sub);
  fs::permissions(folder_ / "runtime", fs::perms::owner_all);
  const char* built = std::getenv("VELLORO_BINARY_DIR");
  const fs::path binary = fs::path(built ? built : ".") / "bin" / "velloro-host";
  if (!fs::exists(binary)) return binary.string() + " does not exist (VELLORO_BINARY_DIR names the build)";
  std::vector<std::string> environment = {
      "HOME=" + (folder_ / "home").string(),
      "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
      "XDG_DATA_HOME=" + (folder_ / "data").string(),
      "XDG_STATE_HOME=" + (folder_ / "state").string(),
      "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
      // No bus: the secret store is a file, and nothing on the machine's desktop is touched.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string(),
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder_ / "no-system-bus").string(),
      "DISPLAY=" + display,
      "PATH=/usr/bin:/bin",
      // A sanitizer build holds freed memory back (256 MiB by default), which would hide
      // the host's own resident size; other builds ignore this.
      "ASAN_OPTIONS=quarantine_size_mb=8",
  };
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  // The pairing port is picked by the system and shown with the code. The session port is
  // fixed: with 0 the enrollment reply would name port 0.
  sessionPort = freePort();
  if (!process_.start({binary.string(), "--headless", "--show-code", "--session-port",
                       std::to_string(sessionPort), "--pairing-port", "0"},
                      environment, folder_ / "host.out")) {
    return "velloro-host could not be started";
  }
  // The newline after the code matters: output is read while the host is still writing, and this
  // keeps a partly written code from matching.
  const std::regex shown("\nPort ([0-9]+)\nCode ([A-Za-z0-9_-]{43})\n");
  std::smatch match;
  std::string out;
  waitFor([&] {
    out = output();
    return std::regex_search(out, match, shown) || !process_.running();
  }, 20s);
  // The wait may have ended by timeout or by the host's exit, so the text decides. The match
  // points into out, which must stay unchanged while the port and code are read from it.
  if (!std::regex_search(out, match, shown)) return "no pairing code shown:\n" + out;
  pairingPort = static_cast<std::uint16_t>(std::stoul(match[1]));
  code = match[2];
  return {};
}

long Host::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 6 characters of the label; strtol then passes over the blanks and stops before the
    // unit, so "VmRSS:  20480 kB" gives 20480.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// ---- phone ----

std::vector<VideoArrival> videoOf(std::span<const Arrival> arrivals) {
  std::vector<VideoArrival> video;
  std::optional<VideoFormat> format;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Message& m = arrivals[i].message;
    if (m.type == MessageType::videoFormat) {
      auto decoded = decodeVideoFormat(m.payload);
      // A format that cannot be decoded clears the earlier one, so the next frame carries none
      // rather than a stale one.
      format = decoded ? std::optional<VideoFormat>(*decoded) : std::nullopt;
    } else if (m.type == MessageType::videoFrame) {
      auto frame = decodeVideoFrame(m.payload);
      if (frame) video.push_back({EncodedFrame{*frame, format}, arrivals[i].at, i});
      // For format, frame, frame, the first frame carries the format and the second none. A frame
      // that fails to decode uses the format up as well.
      format.reset();
    } else {
      format.reset();  // a format belongs only to the frame right behind it
    }
  }
  return video;
}

// The work guard exists before the thread starts, so run() does not return while there is nothing
// to do yet.
Phone::Phone() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Phone::~Phone() {
  // The cancel runs on the loop, where connection_ belongs, and is waited for. Stopping the loop
  // first would leave this call waiting forever, and the join must come before the members are
  // destroyed.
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
  // Blocks until the loop has run the work, which is why the lambda may hold the task by
  // reference. Calling this from the loop thread would deadlock, since the posted task could not
  // start.
  std::packaged_task<decltype(work())()> task(std::forward<F>(work));
  auto result = task.get_future();
  asio::post(io_, [&task] { task(); });
  return result.get();
}

std::optional<Pairing> Phone::pair(std::uint16_t port, const std::string& code) {
  auto invitation = Pairing::manual("Mac", {"127.0.0.1"}, port, code);
  if (!invitation) return std::nullopt;
  // Shared with the callback, so a reply that comes after the wait below has given up still finds
  // a live promise.
  auto done = std::make_shared<std::promise<std::optional<Pairing>>>();
  auto result = done->get_future();
  asio::post(io_, [this, done, invitation] {
    QuickLink::enroll(io_, *invitation, "Stream phone", std::nullopt, QuickLink::Timeout(10),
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
    if (attempt > 0) std::this_thread::sleep_for(300ms);
    auto ready = std::make_shared<std::promise<bool>>();
    auto result = ready->get_future();
    asio::post(io_, [this, ready, pairing, port] {
      connection_ = TlsConnection::connect(
          io_, "127.0.0.1", port, SecureChannel::connectionParameters(pairing),
          [this, ready, pairing](std::error_code error) {
            if (error) return ready->set_value(false);
            localPort_ = connection_->localEndpoint().port();
            // The identifying bytes go out before reading starts and before open() returns, so
            // they precede whatever the test sends next.
            connection_->send(QuickLink::openingBytes(pairing, false, false));
            readNext();
            ready->set_value(true);
          });
    });
    if (result.wait_for(10s) == std::future_status::ready && result.get()) return true;
  }
  return false;
}

void Phone::readNext() {
  // Keeps at most one receive outstanding. Pausing does not cancel it: a chunk already asked for
  // is still recorded, and only then does the chain stop here.
  if (paused_ || reading_ || !connection_) return;
  reading_ = true;
  connection_->receive([this](std::error_code error, Bytes chunk) {
    reading_ = false;
    // Taken once per chunk and before parsing, so messages that came in together share one arrival
    // time.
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
      // An error from the connection and bytes the parser rejects both count as closed, and no
      // further read is started.
      if (!good) closed_ = true;
      for (Message& m : messages) arrivals_.push_back({std::move(m), now});
    }
    changed_.notify_all();
    if (good) readNext();
  });
}

void Phone::send(MessageType type, Bytes payload) {
  // Encoded on the caller's thread, then posted, so frames from one thread keep their order. The
  // call returns before anything is written, and without a connection the frame is dropped.
  Bytes frame = encode(type, payload);
  asio::post(io_, [this, frame = std::move(frame)]() mutable {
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
    // The chain of reads ended while paused and must be started again; if the old receive is still
    // outstanding, readNext leaves it alone.
    readNext();
    return 0;
  });
}

bool Phone::closed() {
  std::lock_guard guard(lock_);
  return closed_;
}

std::size_t Phone::queuedBytes() {
  // Set when open() succeeds, so the sum has a meaning only after that.
  const unsigned port = localPort_.load();
  const auto portOf = [](const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
  };
  std::size_t total = 0;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(name);
    std::string line;
    // Drops the table's heading line.
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;  // queues: "tx:rx" in hex
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = queues.find(':');
      // On loopback both ends of the connection are listed: the phone's socket has the port as
      // local, the host's as remote. Ports are in hex, so an address ending in ":1F90" is port
      // 8080.
      if (colon == std::string::npos || (portOf(local) != port && portOf(remote) != port)) continue;
      // Unsent or unacknowledged bytes plus received but unread ones: "00000010:00000020" adds 16
      // + 32 = 48.
      total += std::stoul(queues.substr(0, colon), nullptr, 16) + std::stoul(queues.substr(colon + 1), nullptr, 16);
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

bool Phone::waitUntil(std::size_t from, const std::function<bool(std::span<const Arrival>)>& condition,
                      std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // The condition runs with lock_ held, so it must look only at the span it is given; calling
  // count(), arrivals() or countOf() from it would deadlock. The span is valid only during that
  // call, as arrivals_ may grow and move afterwards.
  return changed_.wait_for(guard, limit, [&] {
    return condition(std::span<const Arrival>(arrivals_).subspan(std::min(from, arrivals_.size())));
  });
}

std::size_t Phone::countOf(MessageType type, std::size_t from) {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  for (std::size_t i = from; i < arrivals_.size(); ++i) n += arrivals_[i].message.type == type;
  return n;
}

}  // namespace velloro::e2e
