// Typing speed: characters per second from typeText until a focused X client has received
// them all, for text the keyboard layout has and for text it lacks (spare keycodes), against
// `xdotool type --delay 0` on the same server with the same text.

#include <spawn.h>
#include <sys/wait.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "host/input/input_injector.h"
#include "tests/support/recorder.h"
#include "tests/support/x_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::size_t characters(const std::string& utf8) {
  std::size_t count = 0;
  for (const unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

struct Run {
  double seconds = 0;
  bool whole = false;  // the client received exactly the text
};

// From `start` until the recorder holds as much text as was typed, or nothing more has come
// for a second.
Run timeTyping(velloro::test::Recorder& recorder, const std::string& text,
               const std::function<void()>& start, const std::function<void()>& spin) {
  recorder.clear();
  const auto begin = Clock::now();
  start();
  auto last = Clock::now();
  auto lastSize = recorder.text().size();
  auto end = last;
  while (recorder.text().size() < text.size() && Clock::now() - last < 1s) {
    spin();
    if (const auto size = recorder.text().size(); size != lastSize) {
      lastSize = size;
      last = end = Clock::now();
    }
  }
  if (recorder.text().size() >= text.size()) end = Clock::now();
  return Run{std::chrono::duration<double>(end - begin).count(), recorder.text() == text};
}

int xdotoolType(const std::string& text) {
  std::vector<std::string> args{"xdotool", "type", "--delay", "0", "--", text};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

int main() {
  velloro::test::PrivateX xvfb("1024x768x24");
  if (!xvfb.running()) {
    std::fprintf(stderr, "typing bench: Xvfb did not start\n");
    return 1;
  }
  xvfb.select();
  velloro::test::Recorder recorder(xvfb.name());
  asio::io_context io;
  auto injector = velloro::InputInjector::create(io);
  auto spin = [&io] { io.run_for(1ms); };

  std::string layoutText;
  while (characters(layoutText) < 2000)
    layoutText += "The quick brown fox jumps over the lazy dog. ";
  // Twelve symbols again and again (a spare keycode keeps its symbol for the next one), and
  // 300 different CJK ideographs (every one needs a keycode of its own).
  std::string repeated;
  const char* symbols[] = {"é", "ü", "ß", "ñ", "ø", "✓", "★", "→", "€", "😀", "ж", "λ"};
  for (int i = 0; characters(repeated) < 300; ++i) repeated += symbols[i % 12];
  std::string distinct;
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    distinct += static_cast<char>(0xE0 | (c >> 12));
    distinct += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    distinct += static_cast<char>(0x80 | (c & 0x3F));
  }

  std::printf("%-20s %10s %12s %8s\n", "text", "ours c/s", "xdotool c/s", "ratio");
  for (const auto& [name, text] :
       {std::pair{"on the layout", layoutText}, std::pair{"12 symbols repeated", repeated},
        std::pair{"300 ideographs", distinct}}) {
    const auto ours = timeTyping(
        recorder, text, [&] { injector->typeText(text); }, spin);
    // Let the spare keycodes settle and be given back before the reference runs.
    for (int i = 0; i < 200; ++i) spin();
    const auto theirs = timeTyping(
        recorder, text, [&] { xdotoolType(text); }, spin);
    const double n = static_cast<double>(characters(text));
    std::printf("%-20s %10.0f %12.0f %8.2f%s%s\n", name, n / ours.seconds, n / theirs.seconds,
                theirs.seconds / ours.seconds, ours.whole ? "" : "  (ours: text arrived wrong)",
                theirs.whole ? "" : "  (xdotool: text arrived wrong)");
  }
  return 0;
}
