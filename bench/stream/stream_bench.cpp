// Screen stream benchmark: screen-to-phone latency of velloro-host against FFmpeg's own
// x11grab -> libx265 pipeline, on the same private X server, size and bit rate, in one run.
//
//   velloro_stream_bench [--seconds N] [--cpus LIST] [--others LIST] [--content LIST]
//                        [--session x11|gnome]
//
// A child process draws a frame counter (16 black or white blocks) on the screen and notes
// the moment the X server has drawn each value. Every frame each pipeline hands out is
// decoded with FFmpeg's HEVC decoder; the counter read from the picture names the drawing
// it shows, so latency = arrival of the frame - the moment that drawing was on the screen.
// Ours is the real velloro-host (built beside this program), and its frames are what a
// paired phone receives over loopback TLS; FFmpeg's come through its stdout pipe. CPU and
// memory are those of the host's and FFmpeg's processes.
//
// Content: "scroll" scrolls a full-screen texture under the counter 60 times a second and,
// every 5.3 s, starts over from its other end (a jump to unrelated content, as at a page
// jump or a window switch); "plasma" changes every
// pixel 60 times a second; "video60" and "video20" show a grainy picture at a new place 60
// and 20 times a second (content that needs more than the bit rate, like a film);
// "typing" changes only the counter, 4 times a second. With --cpus, every thread of the
// host and of FFmpeg (libx265's workers included) is kept on those CPUs, and this process,
// Xvfb and the drawing on the others.
//
// --session gnome: the host serves a private headless GNOME session (Mutter, PipeWire) on
// the others instead, and a Wayland client draws the same content; FFmpeg has no capture
// of such a session, so ours is measured alone.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/stream/content.h"
#include "kit/media/annex_b.h"
#include "kit/media/video_encoder.h"
#include "kit/wire/control.h"
#include "tests/support/gnome_session.h"
#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/process.h"
#include "tests/support/wayland_client.h"
#include "tests/support/x_server.h"
#include "tests/unit/kit/video/hevc_check.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using velloro::bench::Content;
using velloro::bench::kCounterTop;
constexpr int kWidth = velloro::bench::kScreenWidth;
constexpr int kHeight = velloro::bench::kScreenHeight;
constexpr std::int64_t kBitrate = 12'000'000;
constexpr int kBits = velloro::bench::kCounterBits;
constexpr int kBlock = velloro::bench::kCounterBlock;
constexpr std::size_t kSlots = 1 << kBits;

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Draw times by counter value, shared with the drawing child.
struct Board {
  std::atomic<std::int64_t> drawnAt[kSlots];
};

Board* mapBoard(const std::string& path, bool create) {
  const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(Board)) != 0) return nullptr;
  void* memory = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return memory == MAP_FAILED ? nullptr : static_cast<Board*>(memory);
}

double cpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : all.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Fields of /proc/PID/status in KiB ("VmRSS:", ...), 0 for each one missing.
template <std::size_t N>
std::array<long, N> statusKiB(pid_t pid, const std::array<std::string_view, N>& names) {
  std::array<long, N> values{};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (line.rfind(names[i], 0) == 0)
        values[i] = std::strtol(line.c_str() + names[i].size(), nullptr, 10);
    }
  }
  return values;
}

long rssKiB(pid_t pid) {
  return statusKiB<1>(pid, {"VmRSS:"})[0];
}

// "RSS (private memory + mapped files)": the files are mostly library code, shared with every
// other process that uses the library.
std::string residentOf(pid_t pid) {
  const auto [anon, file, shmem] = statusKiB<3>(pid, {"RssAnon:", "RssFile:", "RssShmem:"});
  return std::to_string((anon + file + shmem) / 1024) + " MB (" +
         std::to_string((anon + shmem) / 1024) + " MB private + " + std::to_string(file / 1024) +
         " MB of mapped files)";
}

// Keeps every thread of `pid` on `cpus` (libx265's workers widen their own affinity).
void confine(pid_t pid, const cpu_set_t& cpus) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return;
  while (dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (tid > 0) sched_setaffinity(tid, sizeof(cpus), &cpus);
  }
  closedir(tasks);
}

pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The child on an X server: the content drawn into the root window with shared-memory
// images, the counter with filled rectangles.
int draw(const char* display, const char* mode, const char* boardPath) {
  Board* board = mapBoard(boardPath, false);
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (!board || xcb_connection_has_error(c)) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int id = shmget(IPC_PRIVATE, Content::kTexturePixels * 4, IPC_CREAT | 0600);
  Content content(mode, static_cast<std::uint32_t*>(shmat(id, nullptr, 0)));
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_shm_attach(c, segment, static_cast<std::uint32_t>(id), 0);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  shmctl(id, IPC_RMID, nullptr);
  const auto put = [&](int offset) {
    xcb_shm_put_image(c, screen->root, gc, static_cast<std::uint16_t>(Content::kTextureWidth),
                      kHeight, static_cast<std::uint16_t>(offset), 0, kWidth, kHeight, 0, 0, 24,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
  };
  put(0);
  auto next = Clock::now();
  for (std::uint32_t frame = 1;; ++frame) {
    const std::uint32_t value = frame % kSlots;
    const int offset = content.next(frame);
    if (content.moves()) put(offset);
    Content::forEachBlock(value, [&](int x, std::uint32_t colour) {
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t rect{static_cast<std::int16_t>(x), kCounterTop, kBlock, kBlock};
      xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
    });
    // Drawn once the server answers a request sent after the drawing.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 0;
    board->drawnAt[value].store(nowMicros());
    next += content.interval();
    // A drawing that fell behind starts its beat again rather than drawing in a burst.
    if (next < Clock::now()) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
}

// The child on a Wayland compositor: the same content in a full-screen window of shared
// memory buffers, each a whole picture; on a still picture only the counter is damaged.
int drawWayland(const char* socket, const char* mode, const char* boardPath) {
  Board* board = mapBoard(boardPath, false);
  velloro::test::WaylandRecorder window(socket, 0);
  if (!board || !window.until([&] { return window.shown(); })) return 1;
  if (window.width() != kWidth || window.height() != kHeight) return 1;
  std::vector<std::uint32_t> texture(Content::kTexturePixels);
  Content content(mode, texture.data());
  const velloro::test::WaylandRecorder::Area counter =
      content.moves()
          ? velloro::test::WaylandRecorder::Area{}
          : velloro::test::WaylandRecorder::Area{0, kCounterTop, kBits * kBlock, kBlock};
  auto next = Clock::now();
  for (std::uint32_t frame = 1;; ++frame) {
    const std::uint32_t value = frame % kSlots;
    const int offset = content.next(frame);
    // Drawn once the compositor answers a request sent after the commit. A window the
    // compositor made another size shows nothing more.
    bool sized = true;
    const auto painter = [&](std::uint32_t* pixels, std::size_t stride, int width, int height) {
      sized = width == kWidth && height == kHeight;
      if (sized) content.paint(pixels, stride, offset, value);
    };
    if (!window.paint(painter, counter)) return 0;
    if (!sized) return 1;
    board->drawnAt[value].store(nowMicros());
    next += content.interval();
    if (next < Clock::now()) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
}

// Reads the counter from a decoded picture: each block's centre, black or white. Nothing
// when a block is neither (a picture caught mid-drawing or too blurred to tell).
std::optional<std::uint32_t> counterOf(const velloro::test::DecodedPicture& picture) {
  std::uint32_t value = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    int sum = 0;
    for (int y = kCounterTop + 16; y < kCounterTop + 32; ++y)
      for (int x = bit * kBlock + 16; x < bit * kBlock + 32; ++x) sum += picture.lumaAt(x, y);
    const int mean = sum / 256;
    if (mean > 180)
      value |= 1u << bit;
    else if (mean > 60)
      return std::nullopt;
  }
  return value;
}

std::int64_t microsOf(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

struct Result {
  double seconds = 0;
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  double cpu = 0;
  long rss = 0;
  std::vector<double> latencyMs;
  int unreadable = 0;
  std::int64_t largest = 0;  // bytes of the largest picture (with its parameter sets)
  double longestGapMs = 0;   // between two pictures' arrivals
  std::optional<Clock::time_point> lastArrival;
  double drawn = 0;  // changes the drawing made per second

  // Counts the drawings made from `begin` on.
  void countDrawings(const Board& board, Clock::time_point begin) {
    const std::int64_t from = microsOf(begin);
    int count = 0;
    for (const auto& at : board.drawnAt) count += at.load() >= from ? 1 : 0;
    drawn = count / std::chrono::duration<double>(Clock::now() - begin).count();
  }

  // A picture of `size` bytes arrived at `at`, while counting.
  void picture(std::int64_t size, Clock::time_point at) {
    ++frames;
    bytes += size;
    largest = std::max(largest, size);
    if (lastArrival)
      longestGapMs = std::max(longestGapMs,
                              std::chrono::duration<double, std::milli>(at - *lastArrival).count());
    lastArrival = at;
  }

  double fps() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
  double cpuPerFrame() const { return frames ? cpu / static_cast<double>(frames) : 0; }
  double mbps() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0; }
  double percentile(double p) const {
    if (latencyMs.empty()) return NAN;
    std::vector<double> sorted = latencyMs;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
};

// Decodes arriving frames on its own thread and turns counters into latencies. Only the
// first frame showing a counter value counts (a still screen's refresh shows an old one).
class Judge {
 public:
  explicit Judge(Board& board) : board_(board), thread_([this] { run(); }) {}
  ~Judge() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void arrived(velloro::EncodedFrame frame, std::int64_t at) {
    std::lock_guard guard(mutex_);
    queue_.emplace_back(std::move(frame), at);
    wake_.notify_all();
  }
  void collect(Result& result) {
    std::unique_lock guard(mutex_);
    wake_.wait(guard, [&] { return queue_.empty() && !busy_; });
    result.latencyMs = latencies_;
    result.unreadable = unreadable_;
  }
  // CPU seconds this judge's thread has used (decoding).
  double cpu() {
    std::lock_guard guard(mutex_);
    return cpu_;
  }
  void reset() {
    std::unique_lock guard(mutex_);
    wake_.wait(guard, [&] { return queue_.empty() && !busy_; });
    latencies_.clear();
    unreadable_ = 0;
  }

 private:
  void run() {
    std::unique_lock guard(mutex_);
    for (;;) {
      wake_.wait(guard, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [frame, at] = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      guard.unlock();
      auto picture = decoder_.decode(frame);
      std::optional<double> latency;
      bool unreadable = false;
      if (!picture) {
        unreadable = true;
      } else {
        if (auto value = counterOf(*picture)) {
          if (!last_ || *value != *last_) {
            last_ = value;
            const std::int64_t drawn = board_.drawnAt[*value].load();
            if (drawn > 0 && drawn <= at) latency = static_cast<double>(at - drawn) / 1000.0;
          }
        } else {
          unreadable = true;
        }
      }
      timespec used{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
      guard.lock();
      cpu_ = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
      if (latency) latencies_.push_back(*latency);
      if (unreadable) ++unreadable_;
      busy_ = false;
      wake_.notify_all();
    }
  }

  Board& board_;
  velloro::test::HevcDecoder decoder_;
  std::optional<std::uint32_t> last_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<velloro::EncodedFrame, std::int64_t>> queue_;
  std::vector<double> latencies_;
  int unreadable_ = 0;
  double cpu_ = 0;
  bool busy_ = false;
  bool done_ = false;
  std::thread thread_;
};

// The real velloro-host on the private X server and a phone that holds one session with it
// over loopback TLS: what a phone receives is what is measured.
// Whether the phone has received a reply of this kind.
template <class Reply>
bool heard(std::span<const velloro::test::Arrival> arrivals) {
  for (const auto& a : arrivals) {
    if (a.message.type != velloro::MessageType::reply) continue;
    auto reply = velloro::decodeHostReply(a.message.payload);
    if (reply && std::holds_alternative<Reply>(*reply)) return true;
  }
  return false;
}

class HostPipeline {
 public:
  // `display`: the X display, or empty with `environment` naming a Wayland session.
  std::string start(const std::string& display, const std::vector<std::string>& environment = {}) {
    if (!folder_.path().empty())
      problem_ = host_.start(folder_.path() / "host", display, environment);
    else
      problem_ = "no temporary folder";
    if (!problem_.empty()) return problem_;
    velloro::test::Phone phone;
    pairing_ = phone.pair(host_.pairingPort, host_.code);
    if (!pairing_) problem_ = "the phone could not pair";
    return problem_;
  }
  pid_t pid() const { return host_.pid(); }
  std::string log() const { return host_.log(); }

  // A session that streams the screen at the benchmark's bit rate; null when it did not open.
  // `connecting`: when the phone began to connect.
  std::unique_ptr<velloro::test::Phone> open(Clock::time_point* connecting = nullptr) {
    auto phone = std::make_unique<velloro::test::Phone>();
    if (connecting) *connecting = Clock::now();
    if (!phone->open(*pairing_)) return nullptr;
    const bool admitted = phone->waitUntil(0, heard<velloro::reply::Access>, 10s);
    if (!admitted) return nullptr;
    phone->command(velloro::cmd::Quality{kBitrate});
    phone->command(velloro::cmd::Display{kWidth, kHeight});
    return phone;
  }

 private:
  velloro::test::TempFolder folder_{"stream-bench"};
  velloro::test::Host host_;
  std::optional<velloro::Pairing> pairing_;
  std::string problem_;
};

std::int64_t sizeOf(const velloro::EncodedFrame& encoded) {
  auto size = static_cast<std::int64_t>(encoded.frame.data.size());
  if (encoded.format) {
    for (const auto& set : encoded.format->parameterSets)
      size += static_cast<std::int64_t>(set.size());
  }
  return size;
}

// How a session began, from the phone's connecting: its hello, its first picture that
// decodes, and what came in its first second.
struct Opening {
  double helloMs = NAN;
  double pictureMs = NAN;
  int keyframes = 0;            // in the first second of video
  std::int64_t keyframe = 0;    // bytes of the first one
  std::int64_t following = 0;   // bytes of the largest of the ten pictures after it
  std::int64_t first100ms = 0;  // bytes in the first 100 ms of video
};

Opening openingOf(std::span<const velloro::test::Arrival> arrivals, Clock::time_point connecting) {
  Opening opening;
  const auto ms = [&](Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - connecting).count();
  };
  for (const auto& a : arrivals) {
    if (a.message.type == velloro::MessageType::hello) {
      opening.helloMs = ms(a.at);
      break;
    }
  }
  const auto video = velloro::test::videoOf(arrivals);
  if (video.empty()) return opening;
  velloro::test::HevcDecoder decoder;
  int afterKeyframe = -1;
  for (const auto& v : video) {
    const double since = std::chrono::duration<double>(v.at - video.front().at).count();
    if (std::isnan(opening.pictureMs) && decoder.decode(v.encoded)) opening.pictureMs = ms(v.at);
    if (since < 0.1) opening.first100ms += sizeOf(v.encoded);
    if (since < 1 && v.encoded.frame.isKeyframe) {
      if (++opening.keyframes == 1) {
        opening.keyframe = sizeOf(v.encoded);
        afterKeyframe = 0;
        continue;
      }
    }
    if (afterKeyframe >= 0 && afterKeyframe < 10) {
      opening.following = std::max(opening.following, sizeOf(v.encoded));
      ++afterKeyframe;
    }
  }
  return opening;
}

std::string kB(std::int64_t bytes) {
  return std::to_string((bytes + 500) / 1000) + " KB";
}

void printOpening(const char* name, const Opening& o) {
  std::printf(
      "  %s: hello %.0f ms, first picture %.0f ms after connecting; %d keyframe(s) in the first "
      "second, the first %s, the 10 pictures after it at most %s, %s in the first 100 ms\n",
      name, o.helloMs, o.pictureMs, o.keyframes, kB(o.keyframe).c_str(), kB(o.following).c_str(),
      kB(o.first100ms).c_str());
}

Result runOurs(HostPipeline& ours, Board& board, double seconds, const cpu_set_t* cpus,
               Opening& opening) {
  Result result;
  Clock::time_point connecting;
  auto phone = ours.open(&connecting);
  if (!phone) return result;
  Judge judge(board);
  std::atomic<bool> counting{false}, done{false};
  // Hands each frame to the judge with the moment the phone received it; a batch ends at
  // a frame, so that a format is never parted from the frame behind it.
  std::thread feeder([&] {
    std::size_t from = 0;
    while (!done) {
      std::this_thread::sleep_for(2ms);
      const auto batch = phone->arrivals(from);
      std::size_t end = batch.size();
      while (end > 0 && batch[end - 1].message.type != velloro::MessageType::videoFrame) --end;
      if (end == 0) continue;
      for (const auto& video : velloro::test::videoOf(std::span(batch).first(end))) {
        if (counting) result.picture(sizeOf(video.encoded), video.at);
        judge.arrived(video.encoded, microsOf(video.at));
      }
      from += end;
    }
  });
  std::this_thread::sleep_for(1500ms);
  opening = openingOf(phone->arrivals(), connecting);
  if (cpus) confine(ours.pid(), *cpus);
  judge.reset();
  const double cpuBefore = cpuOf(ours.pid());
  const auto begin = Clock::now();
  counting = true;
  long peak = 0;
  while (Clock::now() - begin < std::chrono::duration<double>(seconds)) {
    if (cpus) confine(ours.pid(), *cpus);
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB(ours.pid()));
  }
  counting = false;
  result.countDrawings(board, begin);
  result.cpu = cpuOf(ours.pid()) - cpuBefore;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  result.rss = peak;
  done = true;
  feeder.join();
  phone.reset();
  judge.collect(result);
  return result;
}

Result runFfmpeg(const std::string& display, Board& board, double seconds, bool oneFrameThread,
                 const cpu_set_t* cpus) {
  Result result;
  int out[2];
  if (pipe(out) != 0) return result;
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-nostdin",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   "60",
                                   "-video_size",
                                   std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                   "-i",
                                   display,
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-fps_mode",
                                   "passthrough",
                                   "-c:v",
                                   "libx265",
                                   "-preset",
                                   "ultrafast",
                                   "-tune",
                                   "zerolatency",
                                   "-b:v",
                                   "12M"};
  if (oneFrameThread) {
    args.push_back("-x265-params");
    args.push_back("frame-threads=1:log-level=error");
  } else {
    args.push_back("-x265-params");
    args.push_back("log-level=error");
  }
  for (const char* a : {"-flush_packets", "1", "-f", "hevc", "-"}) args.push_back(a);
  const pid_t pid = spawn(args, out[1]);
  close(out[1]);
  if (pid <= 0) return result;
  Judge judge(board);
  std::atomic<bool> counting{false};
  std::mutex counted;
  std::thread reader([&] {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    std::vector<std::uint8_t> buffer(1 << 16);
    std::optional<velloro::VideoFormat> format;
    for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) > 0;) {
      const Clock::time_point arrival = Clock::now();
      const std::int64_t at = microsOf(arrival);
      const std::uint8_t* data = buffer.data();
      int left = static_cast<int>(n);
      while (left > 0) {
        std::uint8_t* packet = nullptr;
        int size = 0;
        const int used = av_parser_parse2(parser, ctx, &packet, &size, data, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (size <= 0) continue;
        // Annex-B access unit -> the phone's form: parameter sets aside, 4-byte lengths.
        velloro::EncodedFrame frame;
        const std::optional<velloro::VideoFormat> sets =
            velloro::VideoEncoder::fromFormatDescription(
                velloro::BytesView(packet, static_cast<std::size_t>(size)));
        velloro::forEachNal(velloro::BytesView(packet, static_cast<std::size_t>(size)),
                            [&](velloro::BytesView nal) {
                              const std::uint8_t type = velloro::nalType(nal);
                              if (type >= velloro::kNalVps) return;  // parameter sets, SEI
                              velloro::appendWithLength(frame.frame.data, nal);
                              if (type >= 16 && type <= 21) frame.frame.isKeyframe = true;
                            });
        if (sets) frame.format = sets;
        if (counting) {
          std::lock_guard guard(counted);
          result.picture(size, arrival);
        }
        judge.arrived(std::move(frame), at);
      }
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
  });
  std::this_thread::sleep_for(1500ms);
  if (cpus) confine(pid, *cpus);
  judge.reset();
  const double cpuBefore = cpuOf(pid);
  const auto begin = Clock::now();
  counting = true;
  long peak = 0;
  while (Clock::now() - begin < std::chrono::duration<double>(seconds)) {
    if (cpus) confine(pid, *cpus);
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB(pid));
  }
  counting = false;
  result.countDrawings(board, begin);
  result.cpu = cpuOf(pid) - cpuBefore;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  result.rss = peak;
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
  reader.join();
  close(out[0]);
  judge.collect(result);
  return result;
}

void print(const char* name, const Result& r) {
  std::printf(
      "  %-18s latency p50 %6.1f ms  p99 %6.1f ms (%zu changes)  fps %5.1f  cpu/frame %6.2f ms  "
      "%6.2f Mbit/s  largest %s (%.2f s of rate)  longest gap %.0f ms  rss %ld MB  (drawn "
      "%.1f/s)\n",
      name, r.percentile(0.5), r.percentile(0.99), r.latencyMs.size(), r.fps(),
      r.cpuPerFrame() * 1000, r.mbps(), kB(r.largest).c_str(),
      static_cast<double>(r.largest) * 8 / static_cast<double>(kBitrate), r.longestGapMs,
      r.rss / 1024, r.drawn);
}

cpu_set_t parseCpus(const std::string& list) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = list.find(',', at);
    const std::string part =
        list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const auto dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return cpus;
}

std::string listOf(const cpu_set_t& cpus) {
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cpus)) ++last;
    list += (list.empty() ? "" : ",") + std::to_string(cpu) +
            (last > cpu ? "-" + std::to_string(last) : "");
    cpu = last;
  }
  return list;
}

// min / median / max
std::string spread(std::vector<double> values) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.0f / %.0f / %.0f", values.front(), values[values.size() / 2],
                values.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--draw") == 0) return draw(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "--draw-wayland") == 0)
    return drawWayland(argv[2], argv[3], argv[4]);
  double seconds = 10;
  std::string cpuList, otherList;
  std::vector<std::string> contents = {"scroll", "plasma", "video60", "video20", "typing"};
  bool ffmpeg = true;
  bool hostLog = false;
  bool gnome = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: velloro_stream_bench [--seconds N] [--cpus LIST] [--others LIST]\n"
          "                            [--content scroll,plasma,video60,video20,typing]\n"
          "                            [--no-ffmpeg] [--host-log] [--session x11|gnome]\n"
          "Screen-to-phone latency, CPU, frame rate, bit rate, largest picture, time to the\n"
          "first picture and memory of the screen stream against FFmpeg's x11grab -> libx265\n"
          "on a private Xvfb (1920x1080). --cpus 0-3 keeps every thread of both pipelines on\n"
          "those CPUs, and this process, Xvfb and the drawing on --others (by default every\n"
          "other CPU). --session gnome measures the host alone on a private headless GNOME\n"
          "session (Mutter, PipeWire; Mutter and the drawing on --others), the content drawn\n"
          "by a Wayland client.\n");
      return 0;
    }
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--cpus" && i + 1 < argc) {
      cpuList = argv[++i];
    } else if (arg == "--others" && i + 1 < argc) {
      otherList = argv[++i];
    } else if (arg == "--host-log") {
      hostLog = true;
    } else if (arg == "--no-ffmpeg") {
      ffmpeg = false;
    } else if (arg == "--session" && i + 1 < argc) {
      const std::string session = argv[++i];
      if (session != "x11" && session != "gnome") {
        std::fprintf(stderr, "--session: x11 or gnome, not %s\n", session.c_str());
        return 2;
      }
      gnome = session == "gnome";
    } else if (arg == "--content" && i + 1 < argc) {
      contents.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        contents.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  cpu_set_t cpus = parseCpus(cpuList);
  cpu_set_t others;
  CPU_ZERO(&others);
  if (!cpuList.empty()) {
    if (!otherList.empty()) {
      others = parseCpus(otherList);
    } else {
      cpu_set_t all;
      CPU_ZERO(&all);
      sched_getaffinity(0, sizeof(all), &all);
      CPU_XOR(&others, &all, &cpus);
      if (CPU_COUNT(&others) == 0) others = cpus;
    }
    // Xvfb and the drawing child inherit it; the host and FFmpeg are moved onto `cpus`.
    sched_setaffinity(0, sizeof(others), &others);
  }
  const cpu_set_t* pipelineCpus = cpuList.empty() ? nullptr : &cpus;

  // The desktop the host serves, started on `others` as the drawing is.
  std::optional<velloro::test::PrivateX> server;
  velloro::test::TempFolder gnomeFolder("stream-bench-gnome");
  std::optional<velloro::test::PrivateGnome> session;
  std::string desktop;
  std::vector<std::string> hostEnvironment;
  std::vector<std::string> drawing;
  if (gnome) {
    // FFmpeg has no capture of a GNOME Wayland session: ours alone.
    ffmpeg = false;
    session.emplace(gnomeFolder.path(), std::to_string(kWidth) + "x" + std::to_string(kHeight));
    if (!session->problem().empty()) {
      std::fprintf(stderr, "GNOME session: %s\n", session->problem().c_str());
      return 1;
    }
    desktop = "private GNOME session (headless Mutter, PipeWire)";
    hostEnvironment = {"XDG_RUNTIME_DIR=" + session->folder().string(),
                       "DBUS_SESSION_BUS_ADDRESS=" + session->busAddress(),
                       "WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland",
                       "GSETTINGS_BACKEND=memory"};
    drawing = {"--draw-wayland", session->waylandSocket().string()};
  } else {
    server.emplace(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    if (!server->running()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    server->select();
    desktop = "private Xvfb " + server->name();
    drawing = {"--draw", server->name()};
  }
  const std::string display = server ? server->name() : std::string();
  const std::string boardPath = "/tmp/velloro-bench-board-" + std::to_string(getpid());
  Board* board = mapBoard(boardPath, true);
  if (!board) return 1;
  std::printf("%s at %dx%d, %lld bit/s, %.0f s per run, %s\n", desktop.c_str(), kWidth, kHeight,
              static_cast<long long>(kBitrate), seconds,
              cpuList.empty()
                  ? "all CPUs"
                  : ("pipelines on CPUs " + listOf(cpus) + " (" + std::to_string(CPU_COUNT(&cpus)) +
                     "), the rest on " + listOf(others))
                        .c_str());
  std::fflush(stdout);

  // The host beside this program, unless VELLORO_BINARY_DIR names another build.
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
  setenv("VELLORO_BINARY_DIR", self.c_str(), 0);
  HostPipeline ours;
  if (const std::string problem = ours.start(display, hostEnvironment); !problem.empty()) {
    std::fprintf(stderr, "velloro-host: %s\n", problem.c_str());
    return 1;
  }
  if (pipelineCpus) confine(ours.pid(), cpus);
  const std::string fresh = residentOf(ours.pid());
  const auto describe = [](const std::string& mode) {
    if (mode == "scroll") return "full-screen scroll, 60 changes/s, a jump every 5.3 s";
    if (mode == "plasma") return "every pixel changes, 60 changes/s";
    if (mode == "video60") return "grainy full-screen picture, 60 changes/s";
    if (mode == "video20") return "grainy full-screen picture, 20 changes/s";
    return "counter only, 4 changes/s";
  };
  const auto startDrawing = [&](const std::string& mode) {
    for (std::size_t i = 0; i < kSlots; ++i) board->drawnAt[i] = 0;
    const pid_t drawer = spawn({"/proc/self/exe", drawing[0], drawing[1], mode, boardPath});
    std::this_thread::sleep_for(1500ms);
    return drawer;
  };
  const auto stopDrawing = [](pid_t drawer) {
    kill(drawer, SIGTERM);
    waitpid(drawer, nullptr, 0);
  };

  // The first session of a fresh host: how soon it shows the screen.
  {
    const pid_t drawer = startDrawing("typing");
    Clock::time_point connecting;
    auto phone = ours.open(&connecting);
    if (phone) {
      phone->waitUntil(
          0,
          [](std::span<const velloro::test::Arrival> in) {
            return !velloro::test::videoOf(in).empty();
          },
          10s);
      std::this_thread::sleep_for(1s);
      std::printf("first session of a fresh host:\n");
      printOpening("ours", openingOf(phone->arrivals(), connecting));
    }
    phone.reset();
    stopDrawing(drawer);
  }

  for (const std::string& mode : contents) {
    const pid_t drawer = startDrawing(mode);
    const double length = mode != "typing" ? seconds : seconds / 2;
    Opening opening;
    Result mine = runOurs(ours, *board, length, pipelineCpus, opening);
    const Result reference =
        ffmpeg ? runFfmpeg(display, *board, length, false, pipelineCpus) : Result{};
    const Result single =
        ffmpeg ? runFfmpeg(display, *board, length, true, pipelineCpus) : Result{};
    stopDrawing(drawer);
    std::printf("%s (%s):\n", mode.c_str(), describe(mode));
    print("ours", mine);
    if (ffmpeg) {
      print("ffmpeg", reference);
      print("ffmpeg frame-thr 1", single);
      std::printf(
          "  ratios ours/ffmpeg: latency p50 %.2f, p99 %.2f, cpu/frame %.2f, rss %.2f; "
          "ours/ffmpeg frame-threads=1: latency p50 %.2f, cpu/frame %.2f\n",
          mine.percentile(0.5) / reference.percentile(0.5),
          mine.percentile(0.99) / reference.percentile(0.99),
          mine.cpuPerFrame() / reference.cpuPerFrame(),
          static_cast<double>(mine.rss) / static_cast<double>(reference.rss),
          mine.percentile(0.5) / single.percentile(0.5), mine.cpuPerFrame() / single.cpuPerFrame());
    }
    printOpening("session start", opening);
    if (mine.unreadable + reference.unreadable + single.unreadable > 0) {
      std::printf(
          "  frames that did not decode or whose counter could not be read: ours %d, ffmpeg %d, "
          "ffmpeg frame-threads=1 %d\n",
          mine.unreadable, reference.unreadable, single.unreadable);
    }
    std::fflush(stdout);
  }

  const pid_t drawer = startDrawing("typing");
  // 20 takeovers: each phone connects while the one before still streams (the same phone
  // taking over its own session) and closes that one 300 ms after its first picture.
  {
    std::vector<double> hellos, pictures, keyframes;
    int heardReplaced = 0, taken = 0;
    std::unique_ptr<velloro::test::Phone> before = ours.open();
    for (int i = 0; i < 20 && before; ++i) {
      Clock::time_point connecting;
      auto phone = ours.open(&connecting);
      if (!phone) break;
      phone->waitUntil(
          0,
          [](std::span<const velloro::test::Arrival> in) {
            return !velloro::test::videoOf(in).empty();
          },
          10s);
      std::this_thread::sleep_for(300ms);
      const Opening opening = openingOf(phone->arrivals(), connecting);
      hellos.push_back(opening.helloMs);
      pictures.push_back(opening.pictureMs);
      keyframes.push_back(opening.keyframes);
      ++taken;
      if (heard<velloro::reply::Replaced>(before->arrivals())) ++heardReplaced;
      before = std::move(phone);
    }
    std::printf(
        "%d takeovers of a warm host (min / median / max): hello %s ms, first picture %s ms after "
        "connecting, keyframes at the start %s; the phone taken over heard `replaced` %d times\n",
        taken, spread(hellos).c_str(), spread(pictures).c_str(), spread(keyframes).c_str(),
        heardReplaced);
    std::fflush(stdout);
  }

  // 20 phones that connect, stream a moment and leave, each timed to its first picture;
  // then the memory once the kept encoder session has expired.
  int sessions = 0;
  std::vector<double> hellos, pictures, keyframes;
  for (int i = 0; i < 20; ++i) {
    Clock::time_point connecting;
    auto phone = ours.open(&connecting);
    if (!phone) continue;
    if (phone->waitUntil(
            0,
            [](std::span<const velloro::test::Arrival> in) {
              return !velloro::test::videoOf(in).empty();
            },
            10s)) {
      ++sessions;
    }
    std::this_thread::sleep_for(300ms);
    const Opening opening = openingOf(phone->arrivals(), connecting);
    hellos.push_back(opening.helloMs);
    pictures.push_back(opening.pictureMs);
    keyframes.push_back(opening.keyframes);
  }
  std::this_thread::sleep_for(1s);
  const std::string afterStops = residentOf(ours.pid());
  std::this_thread::sleep_for(21s);
  const std::string idle = residentOf(ours.pid());
  stopDrawing(drawer);
  std::printf(
      "%d sessions of a warm host (min / median / max): hello %s ms, first picture %s ms after "
      "connecting, keyframes at the start %s\n",
      sessions, spread(hellos).c_str(), spread(pictures).c_str(), spread(keyframes).c_str());
  std::printf(
      "memory of velloro-host: fresh %s\n  after %d streaming sessions %s\n  once the kept encoder "
      "session closed %s\n",
      fresh.c_str(), sessions, afterStops.c_str(), idle.c_str());
  if (hostLog) std::printf("the host's log:\n%s", ours.log().c_str());
  munmap(board, sizeof(Board));
  std::remove(boardPath.c_str());
  return 0;
}
