// The `velloro` tool against the real velloro-host over loopback: pairing with the shown code,
// reach, quick commands, files, a session, and signing off.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

#include "tests/support/host.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace test = velloro::test;
using test::binary;
using test::Child;
using test::readFile;
using test::waitFor;

// Runs the command-line tool as a separate process against a live host and judges it by exit code,
// printed text, the host's log and the files that arrive. Each test gets a fresh host and an empty
// phone folder, and every call to the tool uses that same folder, so a pairing stored by one call
// is found by the next. The steps within a test therefore depend on their order. As the cases
// show, the exit codes are 1 for a missing file, 2 for unusable input, 3 for no pairing, 4 for a
// refused key or code and 6 for a refused connection.
struct Outcome {
  // Stays -1 until a run has returned, so an outcome that was never filled cannot pass for
  // success.
  int code = -1;
  std::string output;
};

class VelloroToolE2E : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but googletest still calls TearDown.
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    for (const char* sub : {"phone/data", "phone/runtime"}) {
      fs::create_directories(root_ / sub);
      // Replaces the mode with owner-only access (0700), which the XDG rules require of a runtime
      // folder.
      fs::permissions(root_ / sub, fs::perms::owner_all);
    }
    // No display: the host makes its own private desktop.
    const std::string problem = host_.start(root_ / "host", "");
    ASSERT_TRUE(problem.empty()) << problem;
    pairingPort_ = std::to_string(host_.pairingPort);
    code_ = host_.code;
  }

  void TearDown() override { host_.stop(); }

  std::string hostLog() { return host_.log(); }

  // Runs the tool once to its end, with a limit of 30 seconds. The folders handed over in the
  // environment lie under root_, which keeps the tool away from the pairings of whoever runs the
  // tests.
  Outcome velloro(const std::vector<std::string>& args, const std::string& input = {}) {
    fs::path in = root_ / "phone.in";
    // The temporary stream closes at the end of this statement, so the input is complete on disk
    // before the child opens it. With no input given, the child reads an empty file.
    std::ofstream(in) << input;
    std::vector<std::string> argv{binary("velloro").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child phone;
    Outcome run;
    run.code = phone.run(
        argv,
        {"HOME=" + (root_ / "phone").string(), "XDG_DATA_HOME=" + (root_ / "phone/data").string(),
         "XDG_RUNTIME_DIR=" + (root_ / "phone/runtime").string(), "PATH=/usr/bin:/bin"},
        root_ / "phone.out", 30s, test::ChildOptions::reading(in));
    // Read at once, because the next run uses the same path; each Outcome keeps its own copy.
    run.output = readFile(root_ / "phone.out");
    return run;
  }

  void pairOverLoopback() {
    Outcome pair = velloro({"pair", "--host", "127.0.0.1", "--port", pairingPort_, "--code", code_,
                            "--phone-name", "Test phone"});
    ASSERT_EQ(pair.code, 0) << pair.output;
    EXPECT_NE(pair.output.find("Paired with"), std::string::npos) << pair.output;
    // The tool can exit before the host has written its log line, so the log is polled, not read
    // once.
    EXPECT_TRUE(waitFor([&] {
      return hostLog().find("pairing: iPhone added") != std::string::npos;
    })) << hostLog();
  }

  // Order matters: root_ is initialised from folder_, and members are destroyed in reverse, so
  // host_ goes before the folder it works in.
  test::TempFolder folder_{"tool-e2e"};
  const fs::path root_ = folder_.path();
  test::Host host_;
  std::string pairingPort_;
  std::string code_;
};

TEST_F(VelloroToolE2E, PairReachSendSessionAndSignOff) {
  // Must come before pairing: with an empty store, even a valid command ends with 3.
  Outcome none = velloro({"send", R"({"wake":{}})"});
  EXPECT_EQ(none.code, 3) << none.output;

  pairOverLoopback();

  Outcome list = velloro({"pairings"});
  ASSERT_EQ(list.code, 0) << list.output;
  EXPECT_NE(list.output.find(R"("hosts":["127.0.0.1"])"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("\"key\""), std::string::npos) << "keys are never listed";

  // The code worked once: the pairing port is closed now, and the message says what to do.
  Outcome again = velloro(
      {"pair", "--host", "127.0.0.1", "--port", pairingPort_, "--code", code_, "--timeout", "3"});
  EXPECT_EQ(again.code, 6) << again.output;
  EXPECT_NE(again.output.find("127.0.0.1: connection refused"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("this one was used or has expired"), std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("show a new pairing code in Velloro Host's window or terminal"),
            std::string::npos)
      << again.output;

  Outcome reach = velloro({"reach"});
  ASSERT_EQ(reach.code, 0) << reach.output << list.output;
  EXPECT_NE(reach.output.find(R"("reach":"reached")"), std::string::npos) << reach.output;
  EXPECT_NE(reach.output.find(R"("remote":false)"), std::string::npos) << reach.output;
  EXPECT_NE(reach.output.find(R"("home":true)"), std::string::npos) << reach.output;

  // Two commands in one call; the summary names them in the order of the arguments.
  Outcome send =
      velloro({"send", R"({"wake":{}})", R"({"setClipboard":{"text":"hi","paste":false}})"});
  EXPECT_EQ(send.code, 0) << send.output;
  EXPECT_NE(send.output.find("Sent wake, setClipboard to "), std::string::npos) << send.output;
  EXPECT_TRUE(waitFor([&] { return hostLog().find("side: command") != std::string::npos; }))
      << hostLog();

  fs::path file = root_ / "note.txt";
  // 14 characters and the newline make the 15 B expected below.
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

  Outcome session =
      velloro({"session", "--linger", "1.5"},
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
  EXPECT_TRUE(waitFor([&] {
    return hostLog().find("pairing: iPhone signed off") != std::string::npos;
  })) << hostLog();
  Outcome after = velloro({"pairings"});
  EXPECT_EQ(after.code, 0);
  // Compared whole, so a leftover pairing or any extra line fails the test.
  EXPECT_EQ(after.output, "velloro: no pairings stored; pair with `velloro pair`.\n");
}

TEST_F(VelloroToolE2E, PairingFailuresNameTheCause) {
  // A wrong code cannot complete the handshake: no pairing is made.
  std::string wrong = code_;
  // Changes the first character to one that surely differs: 'A' becomes 'B', anything else becomes
  // 'A'. The length stays right, so the code gets past the tool's own format check (exit 2) and it
  // is the host that turns it down (exit 4).
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const std::string session = std::to_string(host_.sessionPort);
  const std::string closedPort = std::to_string(test::freePort());
  struct Case {
    std::string port, code;
    int exit;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {pairingPort_, wrong, 4, {"127.0.0.1: the host did not accept the key", "mistyped"}},
      {session, code_, 4, {"did not accept the code", session + " is the session port"}},
      {closedPort,
       code_,
       6,
       {"127.0.0.1: connection refused", "nothing takes a pairing code on port " + closedPort,
        "Is Velloro Host running on 127.0.0.1?"}},
  };
  for (const Case& c : cases) {
    Outcome pair = velloro(
        {"pair", "--host", "127.0.0.1", "--port", c.port, "--code", c.code, "--timeout", "5"});
    EXPECT_EQ(pair.code, c.exit) << pair.output;
    std::vector<std::string> says = c.says;
    // Advice common to all three failures, added to a copy because the cases are const.
    says.push_back("show a new pairing code in Velloro Host's window or terminal");
    for (const std::string& text : says) {
      EXPECT_NE(pair.output.find(text), std::string::npos) << text << "\n" << pair.output;
    }
  }
  // Looked at only after every attempt has exited, as there is no event to wait for when nothing
  // should happen.
  EXPECT_EQ(hostLog().find("pairing: iPhone added"), std::string::npos);
  Outcome list = velloro({"pairings"});
  // Stored pairings are listed as JSON, so no brace means none was kept.
  EXPECT_EQ(list.output.find("{"), std::string::npos) << list.output;
}

// What each subcommand says when the host is gone, when it no longer knows this device, and
// when it is asked for something that is not a command.
TEST_F(VelloroToolE2E, MessagesSayWhatHappened) {
  pairOverLoopback();
  const fs::path note = root_ / "note.txt";
  std::ofstream(note) << "x";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  };
  // Run while paired and with the host up, so that 2 can only come from the input itself, not from
  // a missing pairing (3) or an absent host (6).
  const std::vector<Case> wrongInput = {
      {{"send", R"({"frob":{}})"}, 2, R"(unknown command "frob")"},
      {{"send", "wake"}, 2, "not JSON: wake"},
      {{"send", R"({"openURL":{"url":1}})"}, 2, R"(the command "openURL" is not written)"},
      {{"send", R"({"display":{"width":1,"height":1}})"}, 2, "use `velloro session`"},
      {{"frobnicate"}, 2, R"(unknown subcommand "frobnicate")"},
      {{"watch", "--size", "big"}, 2, "see `velloro watch --help`"},
  };
  for (const Case& c : wrongInput) {
    Outcome outcome = velloro(c.args);
    EXPECT_EQ(outcome.code, c.exit) << c.args[0] << ": " << outcome.output;
    // rfind with position 0 tests only the start of the text: the message must open with the
    // tool's name.
    EXPECT_EQ(outcome.output.rfind("velloro: ", 0), 0u) << outcome.output;
    EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
  }

  // The host's own pairing record goes (signed off) while this device keeps its copy: the
  // host turns the key down.
  const fs::path store = root_ / "phone/data";
  const fs::path kept = root_ / "kept";
  fs::copy(store, kept, fs::copy_options::recursive);
  ASSERT_EQ(velloro({"unpair"}).code, 0);
  // Cleared first, since fs::copy without an overwrite option fails on files that already exist.
  fs::remove_all(store);
  fs::copy(kept, store, fs::copy_options::recursive);
  Outcome unknown = velloro({"send", R"({"wake":{}})", "--timeout", "5"});
  EXPECT_EQ(unknown.code, 4) << unknown.output;
  EXPECT_NE(unknown.output.find("did not accept this device's key"), std::string::npos)
      << unknown.output;

  // Nothing listens any more: exit 6 and the question whether the host runs.
  host_.stop();
  const std::string hint = "Is Velloro Host running on 127.0.0.1?";
  // These rely on the store restored above; without a pairing they would end with 3. A failed
  // unpair must leave that pairing in place.
  const std::vector<Case> hostGone = {
      {{"send", R"({"wake":{}})"}, 6, hint},
      {{"session"}, 6, hint},
      {{"watch", "--seconds", "1"}, 6, hint},
      {{"send-files", note.string()}, 6, hint},
      {{"reach"}, 6, hint},
      {{"unpair"}, 6, "the pairing is kept"},
  };
  for (const Case& c : hostGone) {
    Outcome outcome = velloro(c.args);
    EXPECT_EQ(outcome.code, c.exit) << c.args[0] << ": " << outcome.output;
    EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
    // reach tells each address on stdout; the others say it in their message.
    EXPECT_NE(outcome.output.find(c.args[0] == "reach" ? R"("reach":"refused")"
                                                       : "nothing listens on that port"),
              std::string::npos)
        << outcome.output;
  }
}

TEST_F(VelloroToolE2E, UnusableInvitationsSayWhichPart) {
  const std::string code = code_;
  // Each entry spoils one part and expects the message to name it. Port 1 is only a filler: the
  // input is rejected with 2, where a connection attempt would give 6. "not a code!" has 11
  // characters, so its length is wrong too, yet the message about its characters is the one
  // expected. 99999 is above 65535, the highest port. The last link lacks only d=pair.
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
    // The last argument labels a failure: for links it is the whole link, for the options form the
    // value of --code.
    EXPECT_EQ(outcome.code, 2) << arguments.back();
    EXPECT_NE(outcome.output.find(expected), std::string::npos) << outcome.output;
  }
}

}  // namespace
