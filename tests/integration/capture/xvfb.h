/*
 * Spawns an Xvfb process, reads the display number it reports through a pipe, and offers a small
 * XCB client that paints on that display's root window. Start-up blocks until the number line or
 * end of file arrives, so a caller checks running() before using name() or select(). The painter
 * takes the display name as a plain string, and its drawing calls end in a server round trip, so
 * the pixels are in place when they return.
 */
#pragma once

// A private X server for tests and benchmarks: Xvfb picks a free display number
// itself (-displayfd) and is killed with this object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

extern char** environ;

namespace velloro::test {

class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
    // argv points into the strings of args, so args must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end so that read() below sees end of file if Xvfb dies without
    // writing a number; otherwise it would block forever.
    close(fds[1]);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    char c = 0;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() { kill(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // False after a failed pipe or spawn, or when the server exits before reporting a number,
  // because name_ then stays empty.
  bool running() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  // Makes this server the one DISPLAY names.
  void select() const { setenv("DISPLAY", name_.c_str(), 1); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child so no zombie remains; resetting pid_ afterwards makes a second kill(), such
    // as the destructor's, a no-op.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A connection that draws on the root window of a test server.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    // Children inherit nothing from the root, so subwindows never hide the paint.
    const std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_change_gc(connection_, gc_, XCB_GC_SUBWINDOW_MODE, &mode);
  }
  ~Painter() { xcb_disconnect(connection_); }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  void fill(std::uint32_t rgb, int x, int y, int width, int height) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &rect);
    sync();
  }
  void fillScreen(std::uint32_t rgb) { fill(rgb, 0, 0, screen_->width_in_pixels, screen_->height_in_pixels); }
  void movePointer(int x, int y) {
    // With no source window and the root as destination, x and y are absolute root coordinates.
    xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
  }
  // The reply comes after the server has handled the earlier requests on this connection, which
  // makes this a barrier.
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
  xcb_connection_t* connection() const { return connection_; }
  const xcb_screen_t* screen() const { return screen_; }

 private:
  xcb_connection_t* connection_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace velloro::test
