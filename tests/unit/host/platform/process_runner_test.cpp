/*
 * Starts real programs through ProcessRunner and judges them by what the system shows afterwards:
 * the text a child wrote to a temporary file, its list of open descriptors, and whether a child is
 * left to wait for. Where a child is started, the io_context runs in short slices until the output
 * appears or five seconds pass, then a little longer before the last checks. Temporary names
 * contain the process id, so two runs at once do not share files.
 */
#include "host/platform/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velloro {
namespace {

// A file that does not exist yet reads as an empty string, so the loops below can poll before the
// child has created it.
std::string readAll(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(ProcessRunner, StartsWithoutAShellAndReapsTheChild) {
  asio::io_context io;
  ProcessRunner runner(io);
  auto folder =
      std::filesystem::temp_directory_path() / ("velloro-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto out = (folder / "out").string();
  // The argument reaches the program as one word; a shell would have expanded it.
  ASSERT_TRUE(
      runner.runTool("/bin/sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", "$(echo no); *", out}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (readAll(out).empty() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(readAll(out), "$(echo no); *");
  // The output can be there before the child has exited, so the context runs on to let the runner
  // collect it.
  io.run_for(std::chrono::milliseconds(200));
  // No zombie is left behind: nothing remains to be waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  std::filesystem::remove_all(folder);
}

TEST(ProcessRunner, AMissingProgramIsReportedAndNotFatal) {
  asio::io_context io;
  ProcessRunner runner(io);
  EXPECT_FALSE(runner.runTool("/nonexistent/tool", {"x"}));
  EXPECT_FALSE(runner.runTool("velloro-no-such-tool", {}));
}

TEST(ProcessRunner, TheChildDoesNotInheritOurDescriptors) {
  asio::io_context io;
  ProcessRunner runner(io);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // Far above what the listing program opens itself, and without close-on-exec.
  int inherited = ::fcntl(pipeEnds[0], F_DUPFD, 200);
  ASSERT_GE(inherited, 200);
  auto out = std::filesystem::temp_directory_path() / ("velloro-fd-" + std::to_string(::getpid()));
  ASSERT_TRUE(runner.runTool("/bin/sh", {"-c", "ls /proc/self/fd > \"$1\"", "sh", out.string()}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The shell creates the file empty before ls writes to it, so the loop waits for a newline, not
  // for the file.
  while (readAll(out).find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
  }
  io.run_for(std::chrono::milliseconds(100));
  auto listing = readAll(out);
  EXPECT_NE(listing.find("0\n"), std::string::npos);
  EXPECT_EQ(listing.find(std::to_string(inherited) + "\n"), std::string::npos) << listing;
  ::close(inherited);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace velloro
