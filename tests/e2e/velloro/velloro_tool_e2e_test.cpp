// The `velloro` tool against the real velloro-host over loopback: pairing with the shown code,
// reach, quick commands, files, a session, and signing off.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

fs::path binary(const char* name) {
  const char* dir = std::getenv("VELLORO_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "bin" / name;
}

// Forks `argv` with exactly `environment`; stdin from `input`, stdout and stderr to `output`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& input, const fs::path& output) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open(input.c_str(), O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

// Exit status, or -1 when it did not end within `limit` (then it is killed).
int finish(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// A port nobody listens on right now (the host is given fixed ports: with 0 it would pick a
// new one each time it reopens its session listener).
std::string freePort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return std::to_string(ntohs(address.sin_port));
}

struct Outcome {
  int code = -1;
  std::string output;
};

class VelloroToolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-tool-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* sub : {"host/home", "host/config", "host/data", "host/state", "host/runtime",
                            "phone/data", "phone/runtime"}) {
      fs::create_directories(root_ / sub);
      fs::permissions(root_ / sub, fs::perms::owner_all);
    }
    fs::path empty = root_ / "empty";
    std::ofstream(empty).close();
    const fs::path host = root_ / "host";
    hostPid_ = spawn({binary("velloro-host").string(), "--headless", "--show-code",
                      "--session-port", freePort(), "--pairing-port", freePort()},
                     {"HOME=" + (host / "home").string(), "XDG_CONFIG_HOME=" + (host / "config").string(),
                      "XDG_DATA_HOME=" + (host / "data").string(),
                      "XDG_STATE_HOME=" + (host / "state").string(),
                      "XDG_RUNTIME_DIR=" + (host / "runtime").string(), "PATH=/usr/bin:/bin"},
                     empty, root_ / "host.out");
    ASSERT_GT(hostPid_, 0);
    bool exited = false;
    ASSERT_TRUE(waitFor([&] {
      int status = 0;
      if (!exited && ::waitpid(hostPid_, &status, WNOHANG) == hostPid_) {
        exited = true;
        hostPid_ = -1;
      }
      if (exited) return true;  // reported below
      std::string out = readFile(root_ / "host.out");
      std::smatch m;
      if (!std::regex_search(out, m, std::regex("\nPort ([0-9]+)\nCode ([A-Za-z0-9_-]{43})\n"))) return false;
      pairingPort_ = m[1];
      code_ = m[2];
      return true;
    }, 20s)) << readFile(root_ / "host.out");
    ASSERT_FALSE(exited) << "the host ended early:\n" << readFile(root_ / "host.out");
  }

  void TearDown() override {
    if (hostPid_ > 0) {
      ::kill(hostPid_, SIGTERM);
      if (finish(hostPid_, 10s) < 0) ::kill(-hostPid_, SIGKILL);
    }
    fs::remove_all(root_);
  }

  std::string hostLog() { return readFile(root_ / "host/state/velloro/VelloroHost.log"); }

  Outcome velloro(const std::vector<std::string>& args, const std::string& input = {}) {
    fs::path in = root_ / "phone.in";
    std::ofstream(in) << input;
    std::vector<std::string> argv{binary("velloro").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv,
                      {"HOME=" + (root_ / "phone").string(),
                       "XDG_DATA_HOME=" + (root_ / "phone/data").string(),
                       "XDG_RUNTIME_DIR=" + (root_ / "phone/runtime").string(), "PATH=/usr/bin:/bin"},
                      in, root_ / "phone.out");
    Outcome run;
    run.code = finish(pid, 30s);
    run.output = readFile(root_ / "phone.out");
    return run;
  }

  void pairOverLoopback() {
    Outcome pair = velloro({"pair", "--host", "127.0.0.1", "--port", pairingPort_, "--code", code_,
                        "--phone-name", "Test phone"});
    ASSERT_EQ(pair.code, 0) << pair.output;
    EXPECT_NE(pair.output.find("Paired with"), std::string::npos) << pair.output;
    EXPECT_TRUE(waitFor([&] { return hostLog().find("pairing: iPhone added") != std::string::npos; }))
        << hostLog();
  }

  fs::path root_;
  pid_t hostPid_ = -1;
  std::string pairingPort_;
  std::string code_;
};

TEST_F(VelloroToolE2E, PairReachSendSessionAndSignOff) {
  Outcome none = velloro({"send", R"({"wake":{}})"});
  EXPECT_EQ(none.code, 3) << none.output;

  pairOverLoopback();

  Outcome list = velloro({"pairings"});
  ASSERT_EQ(list.code, 0) << list.output;
  EXPECT_NE(list.output.find(R"("hosts":["127.0.0.1"])"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("\"key\""), std::string::npos) << "keys are never listed";

  // The code worked once: the pairing port is closed now.
  Outcome again = velloro({"pair", "--host", "127.0.0.1", "--port", pairingPort_, "--code", code_,
                       "--timeout", "3"});
  EXPECT_EQ(again.code, 4) << again.output;
  EXPECT_NE(again.output.find("127.0.0.1: connection refused"), std::string::npos) << again.output;

  Outcome reach = velloro({"reach"});
  ASSERT_EQ(reach.code, 0) << reach.output << list.output;
  EXPECT_NE(reach.output.find(R"("reach":"reached")"), std::string::npos) << reach.output;
  EXPECT_NE(reach.output.find(R"("remote":false)"), std::string::npos) << reach.output;
  EXPECT_NE(reach.output.find(R"("home":true)"), std::string::npos) << reach.output;

  Outcome send = velloro({"send", R"({"wake":{}})"});
  EXPECT_EQ(send.code, 0) << send.output;
  EXPECT_TRUE(waitFor([&] { return hostLog().find("side: command") != std::string::npos; }))
      << hostLog();

  fs::path file = root_ / "note.txt";
  std::ofstream(file) << "from the phone\n";
  Outcome files = velloro({"send-files", file.string()});
  EXPECT_EQ(files.code, 0) << files.output;
  EXPECT_NE(files.output.find("Sent 1 file (15 B)"), std::string::npos) << files.output;
  Outcome missing = velloro({"send-files", (root_ / "nosuch.txt").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.output.find("nosuch.txt: No such file or directory."), std::string::npos)
      << missing.output;
  const fs::path received = root_ / "host/home/Downloads/Velloro/note.txt";
  // The host took the file: saved, or (where it has no writable Downloads) said why not.
  EXPECT_TRUE(waitFor([&] {
    return readFile(received) == "from the phone\n" ||
           hostLog().find("file: cannot create in Downloads") != std::string::npos;
  })) << hostLog();

  Outcome session = velloro({"session", "--linger", "1.5"},
                        "{\"ping\":{}}\n"
                        "not json\n"
                        "{\"command\":{\"setClipboard\":{\"text\":\"hello\",\"paste\":false}}}\n"
                        "{\"command\":{\"requestClipboard\":{}}}\n");
  EXPECT_EQ(session.code, 0) << session.output;
  EXPECT_NE(session.output.find(R"({"reply":{"access":{)"), std::string::npos) << session.output;
  EXPECT_NE(session.output.find("line 2 skipped"), std::string::npos) << session.output;
  EXPECT_TRUE(waitFor([&] { return hostLog().find("session: started") != std::string::npos; }))
      << hostLog();

  Outcome unpair = velloro({"unpair"});
  EXPECT_EQ(unpair.code, 0) << unpair.output;
  EXPECT_TRUE(waitFor([&] { return hostLog().find("pairing: iPhone signed off") != std::string::npos; }))
      << hostLog();
  Outcome after = velloro({"pairings"});
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(after.output, "velloro: no pairings stored; pair with `velloro pair`.\n");
}

TEST_F(VelloroToolE2E, ClosedPortAndWrongCode) {
  // A wrong code cannot complete the handshake: no pairing is made.
  std::string wrong = code_;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  Outcome pair = velloro({"pair", "--host", "127.0.0.1", "--port", pairingPort_, "--code", wrong,
                      "--timeout", "3"});
  EXPECT_EQ(pair.code, 4) << pair.output;
  EXPECT_NE(pair.output.find("127.0.0.1: the host did not accept the key"), std::string::npos)
      << pair.output;
  EXPECT_EQ(hostLog().find("pairing: iPhone added"), std::string::npos);
  Outcome list = velloro({"pairings"});
  EXPECT_EQ(list.output.find("{"), std::string::npos) << list.output;

  // Nothing listens: refused, said per address.
  Outcome closed = velloro({"pair", "--host", "127.0.0.1", "--port", freePort(), "--code", code_,
                            "--timeout", "3"});
  EXPECT_EQ(closed.code, 4) << closed.output;
  EXPECT_NE(closed.output.find("127.0.0.1: connection refused"), std::string::npos) << closed.output;
}

TEST_F(VelloroToolE2E, UnusableInvitationsSayWhichPart) {
  const std::string code = code_;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"pair", "--host", "127.0.0.1", "--port", "1", "--code", "abc"},
       "the code has 3 characters; a code has 43"},
      {{"pair", "--host", "127.0.0.1", "--port", "1", "--code", "not a code!"},
       "characters that are not part of a code"},
      {{"pair", "--host", " ", "--port", "1", "--code", code}, "every --host is empty"},
      {{"pair", "https://example.org/pair"}, "does not start with velloro://pair?"},
      {{"pair", "velloro://pair?id=x&h=127.0.0.1&p=1&d=pair"}, "the code (k=) is missing"},
      {{"pair", "velloro://pair?id=x&h=127.0.0.1&p=99999&k=" + code + "&d=pair"},
       "the port (p=99999) is not a number"},
      {{"pair", "velloro://pair?id=x&p=1&k=" + code + "&d=pair"}, "the host addresses (h=)"},
      {{"pair", "velloro://pair?id=x&h=127.0.0.1&p=1&k=" + code}, "not an invitation"},
  };
  for (const auto& [arguments, expected] : cases) {
    Outcome outcome = velloro(arguments);
    EXPECT_EQ(outcome.code, 2) << arguments.back();
    EXPECT_NE(outcome.output.find(expected), std::string::npos) << outcome.output;
  }
}

}  // namespace
