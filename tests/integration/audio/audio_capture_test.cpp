#include "host/capture/audio_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/unit/kit/audio/aac_check.h"

extern char** environ;

namespace velloro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private sound server with one silent sink as the default output; clients of
// this process (and its children) reach it through PULSE_SERVER.
class PrivateSoundServer {
 public:
  PrivateSoundServer() = default;
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
  ~PrivateSoundServer() { stop(); }

  // Empty when the server runs, else what went wrong.
  std::string start(bool keepAwake) {
    char folder[] = "/tmp/velloro-audio-XXXXXX";
    if (!mkdtemp(folder)) return "no temporary folder";
    dir_ = folder;
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ / "pulse").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
    const fs::path socket = dir_ / "pulse" / "native";
    std::ofstream(dir_ / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
        << "\n"
        << "load-module module-null-sink sink_name=speakers\n"
        << "set-default-sink speakers\n";
    // As root the server warns that it is meant for --system, then runs as asked.
    server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=false", "--disallow-exit",
                     "--exit-idle-time=-1", "--use-pid-file=false", "--log-target=stderr", "-F",
                     (dir_ / "server.pa").string()},
                    dir_ / "server.log");
    if (server_ <= 0) return "pulseaudio could not be started";
    for (int i = 0; i < 250 && !fs::exists(socket); ++i) std::this_thread::sleep_for(20ms);
    if (!fs::exists(socket)) {
      std::ifstream in(dir_ / "server.log");
      return "no sound server socket: " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    if (keepAwake) {
      // An idle null sink renders in two-second blocks, so a new recording would wait
      // that long for its first sound; one low-latency player of silence keeps the
      // blocks short.
      keepAwake_ = spawn({"pacat", "--playback", "--latency-msec=10", "--format=s16le",
                          "--rate=48000", "--channels=2", "/dev/zero"},
                         dir_ / "silence.log");
      if (keepAwake_ <= 0) return "pacat could not be started";
    }
    return {};
  }

  // Ends the server at once, as a crash would.
  void kill() { end(server_, SIGKILL); }

  void stop() {
    end(keepAwake_, SIGTERM);
    end(server_, SIGTERM);
    if (!dir_.empty()) {
      unsetenv("PULSE_SERVER");
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  const fs::path& dir() const { return dir_; }

 private:
  static void end(pid_t& pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    waitFor(pid);
    pid = -1;
  }

  fs::path dir_;
  pid_t server_ = -1;
  pid_t keepAwake_ = -1;
};

// One server shared by the suite, so the sink's first slow block is paid once.
class SoundServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PrivateSoundServer;
    problem_ = server_->start(true);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  static inline PrivateSoundServer* server_ = nullptr;
  static inline std::string problem_;
  const fs::path& dir_ = server_->dir();
};

struct Collected {
  std::mutex lock;
  std::condition_variable grew;
  std::vector<Bytes> packets;

  void add(Bytes packet) {
    std::lock_guard guard(lock);
    packets.push_back(std::move(packet));
    grew.notify_all();
  }
  // Waits until `count` packets have arrived, or a few seconds have passed.
  bool waitForCount(std::size_t count) {
    std::unique_lock guard(lock);
    return grew.wait_for(guard, 5s, [&] { return packets.size() >= count; });
  }
  std::vector<Bytes> copy() {
    std::lock_guard guard(lock);
    return packets;
  }
};

TEST_F(SoundServer, RecordsWhatTheDefaultSinkPlays) {
  const fs::path tone = dir_ / "tone.wav";
  ASSERT_EQ(waitFor(spawn({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(),
                           "synth", "0.6", "sine", "1000", "vol", "0.5"},
                          dir_ / "sox.log")),
            0);

  auto capture = AudioCapture::create();
  Collected collected;
  std::string whyNot;
  ASSERT_TRUE(capture->start([&](Bytes p) { collected.add(std::move(p)); }, whyNot)) << whyNot;

  ASSERT_EQ(waitFor(spawn({"paplay", tone.string()}, dir_ / "paplay.log")), 0);
  // The monitor lags the sink a little; about a fifth of a second more holds the tone's end.
  const std::size_t played = collected.copy().size();
  EXPECT_TRUE(collected.waitForCount(played + 10));
  capture->stop();
  const std::vector<Bytes> packets = collected.copy();

  for (const Bytes& p : packets) EXPECT_FALSE(p.empty());
  test::DecodedSound sound = test::decodeAac(packets);
  EXPECT_EQ(sound.rejectedPackets, 0);
  ASSERT_EQ(sound.sampleRate, 48'000);
  ASSERT_EQ(sound.channels, 2);

  for (const std::vector<float>& channel : sound.samples) {
    // The tone is the loud stretch between the silence before and after it.
    std::size_t first = channel.size(), last = 0;
    for (std::size_t i = 0; i < channel.size(); ++i) {
      if (std::abs(channel[i]) > 0.25f) {
        first = std::min(first, i);
        last = i;
      }
    }
    ASSERT_LT(first, last);
    ASSERT_GT(last - first, 21'600u) << "less than 3/4 of the 0.6 s tone came through";
    const std::vector<float> tone(channel.begin() + static_cast<long>(first) + 2'400,
                                  channel.begin() + static_cast<long>(last) - 2'400);
    EXPECT_NEAR(test::zeroCrossingFrequency(tone, 48'000), 1000, 3);
    EXPECT_GT(test::rms(tone), 0.25);  // a 0.5 sine has an RMS of 0.354
    EXPECT_GT(test::tonePower(tone, 48'000, 1000), 100 * test::tonePower(tone, 48'000, 1500));
  }
}

TEST_F(SoundServer, RestartWorksAndStopIsRepeatable) {
  auto capture = AudioCapture::create();
  std::string whyNot;
  Collected first, second;
  ASSERT_TRUE(capture->start([&](Bytes p) { first.add(std::move(p)); }, whyNot)) << whyNot;
  // A null sink's monitor delivers silence continuously, so packets flow without playing.
  EXPECT_TRUE(first.waitForCount(3));
  ASSERT_TRUE(capture->start([&](Bytes p) { second.add(std::move(p)); }, whyNot)) << whyNot;
  const std::size_t firstCount = first.copy().size();
  EXPECT_TRUE(second.waitForCount(3));
  capture->stop();
  capture->stop();
  EXPECT_EQ(first.copy().size(), firstCount);
  EXPECT_EQ(test::decodeAac(second.copy()).rejectedPackets, 0);
}

TEST(AudioCaptureServerLoss, StopAndRestartAfterTheServerDies) {
  PrivateSoundServer server;
  const std::string problem = server.start(false);
  ASSERT_TRUE(problem.empty()) << problem;
  auto capture = AudioCapture::create();
  std::string whyNot;
  ASSERT_TRUE(capture->start([](Bytes) {}, whyNot)) << whyNot;
  server.kill();
  capture->stop();
  EXPECT_FALSE(capture->start([](Bytes) {}, whyNot));
  EXPECT_NE(whyNot.find("no sound server"), std::string::npos) << whyNot;
}

TEST(AudioCaptureWithoutServer, StartFailsWithAReason) {
  char folder[] = "/tmp/velloro-nosound-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("PULSE_SERVER", (std::string("unix:") + folder + "/native").c_str(), 1);
  auto capture = AudioCapture::create();
  std::string whyNot;
  EXPECT_FALSE(capture->start([](Bytes) { ADD_FAILURE() << "packet without a server"; }, whyNot));
  EXPECT_NE(whyNot.find("no sound server"), std::string::npos) << whyNot;
  capture->stop();
  unsetenv("PULSE_SERVER");
  rmdir(folder);
}

}  // namespace
}  // namespace velloro
