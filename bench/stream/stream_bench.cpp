// Screen stream benchmark: our capture and encoder against FFmpeg's own x11grab ->
// libx265 pipeline on the same private X server, size and bit rate.
//
// The reference is told to encode 4:2:0 like ours: left to itself it picks planar RGB
// 4:4:4 for x11grab's pixels, which costs more CPU and needs about twice the bits.
//
//   stream_bench [--seconds N]
//
// Phases: a whole-screen animation (a scrolling texture redrawn 60 times a second
// by a child process), then a still screen. Prints frames per second, latency
// from capture to encoded frame, CPU seconds per frame, bit rate, and the ratios.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/capture_streamer.h"
#include "tests/support/x_server.h"

namespace velloro {
void hostLog(std::string message) { std::fprintf(stderr, "log: %s\n", message.c_str()); }
void flushLog() {}
}  // namespace velloro

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::int64_t kBitrate = 12'000'000;

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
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

// The child: scrolls a texture over the whole screen, 60 times a second.
int animate(const char* display) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int textureWidth = kWidth * 2;
  const std::size_t bytes = static_cast<std::size_t>(textureWidth) * kHeight * 4;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  auto* pixels = static_cast<std::uint32_t*>(shmat(id, nullptr, 0));
  // Smooth gradients with blocks of fine detail, like pages of text and pictures.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < textureWidth; ++x) {
      const std::uint32_t r = static_cast<std::uint32_t>(128 + 100 * std::sin(x * 0.004 + y * 0.002));
      const std::uint32_t g = static_cast<std::uint32_t>(128 + 100 * std::sin(y * 0.006));
      std::uint32_t b = static_cast<std::uint32_t>(128 + 100 * std::cos(x * 0.003));
      if ((x / 240 + y / 120) % 3 == 0 && ((x * 7 + y * 13) % 11) < 3) b = 20;
      pixels[static_cast<std::size_t>(y) * textureWidth + x] = (r << 16) | (g << 8) | b;
    }
  }
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_shm_attach(c, segment, static_cast<std::uint32_t>(id), 0);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  shmctl(id, IPC_RMID, nullptr);
  auto next = Clock::now();
  for (int frame = 0;; ++frame) {
    const int offset = (frame * 6) % kWidth;
    xcb_shm_put_image(c, screen->root, gc, static_cast<std::uint16_t>(textureWidth), kHeight,
                      static_cast<std::uint16_t>(offset), 0, kWidth, kHeight, 0, 0, 24,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 0;
    next += std::chrono::microseconds(16'667);
    std::this_thread::sleep_until(next);
  }
}

struct Result {
  double seconds = 0;
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  double cpu = 0;
  std::vector<double> latencyMs;

  double fps() const { return frames / seconds; }
  double cpuPerFrame() const { return frames ? cpu / static_cast<double>(frames) : 0; }
  double mbps() const { return static_cast<double>(bytes) * 8 / seconds / 1e6; }
  double percentile(double p) const {
    if (latencyMs.empty()) return NAN;
    std::vector<double> sorted = latencyMs;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
};

Result runOurs(double seconds) {
  asio::io_context main;
  auto streamer = velloro::makeCaptureStreamer(main);
  streamer->setWantedBitrate(kBitrate);
  std::mutex mutex;
  Result result;
  std::atomic<bool> counting{false};
  streamer->setOnFrame([&](velloro::EncodedFrame frame) {
    const std::int64_t arrived = velloro::monotonicMicros();
    if (!counting) return;
    std::lock_guard guard(mutex);
    ++result.frames;
    result.bytes += static_cast<std::int64_t>(frame.frame.data.size());
    if (frame.format) {
      for (const auto& set : frame.format->parameterSets) result.bytes += static_cast<std::int64_t>(set.size());
    }
    result.latencyMs.push_back(static_cast<double>(arrived - frame.frame.ptsMicros) / 1000.0);
  });
  bool answered = false, started = false;
  streamer->startStreaming(std::nullopt, [&](auto r) {
    answered = true;
    started = r.has_value();
    if (!r) std::fprintf(stderr, "start failed: %s\n", r.error().description.c_str());
  });
  while (!answered) {
    main.restart();
    main.run_for(10ms);
  }
  if (!started) return result;
  std::this_thread::sleep_for(1s);  // session built, first keyframe out
  const double cpuBefore = selfCpu();
  const auto begin = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  result.cpu = selfCpu() - cpuBefore;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  bool stopped = false;
  streamer->stopStreaming([&] { stopped = true; });
  while (!stopped) {
    main.restart();
    main.run_for(10ms);
  }
  return result;
}

Result runFfmpeg(const std::string& display, double seconds) {
  Result result;
  const std::string progress = "/tmp/velloro-bench-progress-" + std::to_string(getpid());
  int out[2];
  if (pipe(out) != 0) return result;
  const pid_t pid = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress", progress,
                           "-f", "x11grab", "-framerate", "60", "-video_size",
                           std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display,
                           "-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-tune",
                           "zerolatency", "-b:v", "12M",
                           "-f", "hevc", "-"},
                          out[1]);
  close(out[1]);
  if (pid <= 0) return result;
  std::atomic<std::int64_t> bytes{0};
  std::atomic<bool> counting{false};
  std::thread reader([&] {
    char buffer[1 << 16];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
      if (counting) bytes += n;
    }
  });
  auto framesSoFar = [&] {
    std::ifstream in(progress);
    std::string line;
    std::int64_t frames = 0;
    while (std::getline(in, line)) {
      if (line.rfind("frame=", 0) == 0) frames = std::atoll(line.c_str() + 6);
    }
    return frames;
  };
  std::this_thread::sleep_for(1s);
  // Only the child's own CPU counts; read it from /proc at both ends.
  auto childCpu = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0.0;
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
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
  };
  const std::int64_t framesBefore = framesSoFar();
  const double cpuBefore = childCpu();
  const auto begin = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  result.cpu = childCpu() - cpuBefore;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // Progress is written about every half second; take the closest figure.
  std::this_thread::sleep_for(600ms);
  result.frames = framesSoFar() - framesBefore;
  result.frames = static_cast<std::int64_t>(std::llround(
      static_cast<double>(result.frames) * result.seconds / (result.seconds + 0.6)));
  result.bytes = bytes;
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  reader.join();
  close(out[0]);
  std::remove(progress.c_str());
  return result;
}

void print(const char* name, const Result& r) {
  std::printf("  %-8s fps %6.1f  latency p50 %6.1f ms  p99 %6.1f ms  cpu/frame %7.2f ms  cpu %5.2f s  %6.2f Mbit/s\n",
              name, r.fps(), r.percentile(0.5), r.percentile(0.99), r.cpuPerFrame() * 1000, r.cpu, r.mbps());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--animate") == 0) return animate(argv[2]);
  double seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }

  velloro::test::PrivateX server(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  if (!server.running()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  server.select();
  std::printf("private Xvfb %s at %dx%d, %lld bit/s, %.0f s per phase\n", server.name().c_str(), kWidth,
              kHeight, static_cast<long long>(kBitrate), seconds);

  const pid_t animator = spawn({"/proc/self/exe", "--animate", server.name()});
  std::this_thread::sleep_for(1s);
  const Result oursMoving = runOurs(seconds);
  const Result ffmpegMoving = runFfmpeg(server.name(), seconds);
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  std::this_thread::sleep_for(500ms);
  const Result oursStill = runOurs(seconds / 2);
  const Result ffmpegStill = runFfmpeg(server.name(), seconds / 2);

  std::printf("whole-screen animation:\n");
  print("ours", oursMoving);
  print("ffmpeg", ffmpegMoving);
  std::printf("  ratio    cpu/frame %.2f  cpu %.2f  fps %.2f\n",
              oursMoving.cpuPerFrame() / ffmpegMoving.cpuPerFrame(), oursMoving.cpu / ffmpegMoving.cpu,
              oursMoving.fps() / ffmpegMoving.fps());
  std::printf("still screen:\n");
  print("ours", oursStill);
  print("ffmpeg", ffmpegStill);
  std::printf("  ratio    cpu %.3f\n", oursStill.cpu / ffmpegStill.cpu);
  return 0;
}
