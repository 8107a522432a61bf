/*
 * Starts a throwaway Xvfb and draws on its root window over XCB, so that other code has a known or
 * constantly changing picture to look at. PrivateX learns its display number from a file the
 * server writes, and the name built from it is both the address for clients and the sign that the
 * server is up. Painter holds one connection to such a display; its drawing calls end in a round
 * trip, so the pixels are there when they return. Animator runs a Painter on its own thread until
 * its destructor stops it.
 */
#include "tests/support/x_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace velloro::test {

PrivateX::PrivateX(const std::string& screen, const std::vector<std::string>& options) {
  TempFolder folder("x");
  if (folder.path().empty()) return;
  const fs::path number = folder.path() / "display";
  // Xvfb writes the display number to -displayfd once it accepts connections; a file descriptor
  // of a regular file opened for the child is simplest to pass through execve.
  const int fd = ::open(number.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  const int high = ::fcntl(fd, F_DUPFD, 50);  // survives the child's dup2 of 0 to 2
  ::close(fd);
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(high),
                                   "-screen",       "0",          screen,
                                   "-nolisten",     "tcp",        "-noreset"};
  argv.insert(argv.end(), options.begin(), options.end());
  server_.start(argv, {"PATH=/usr/bin:/bin"}, folder.path() / "xvfb.log",
                ChildOptions::keeping(high));
  ::close(high);
  std::string text;
  // The newline marks a finished number, so a half-written one is not taken. A server that exits
  // early ends the wait at once; if no number comes, name_ stays empty and running() is false.
  waitFor(
      [&] {
        text = readFile(number);
        return text.find('\n') != std::string::npos || !server_.running();
      },
      10s);
  if (text.find('\n') != std::string::npos) name_ = ":" + text.substr(0, text.find('\n'));
}

void PrivateX::select() const {
  ::setenv("DISPLAY", name_.c_str(), 1);
}

void PrivateX::stop() {
  server_.stop();
  name_.clear();
}

Painter::Painter(const std::string& display) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, so the destructor disconnects in either
  // case. screen_ stays null then, which turns the drawing calls into no-ops.
  if (xcb_connection_has_error(connection_)) return;
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  gc_ = xcb_generate_id(connection_);
  // Children inherit nothing from the root, so subwindows never hide the paint.
  const std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  xcb_create_gc(connection_, gc_, screen_->root, XCB_GC_SUBWINDOW_MODE, &mode);
}

Painter::~Painter() {
  xcb_disconnect(connection_);
}

int Painter::width() const {
  return screen_ ? screen_->width_in_pixels : 0;
}
int Painter::height() const {
  return screen_ ? screen_->height_in_pixels : 0;
}

void Painter::fill(std::uint32_t rgb, int x, int y, int w, int h) {
  if (!screen_) return;
  xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
  xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &rect);
  sync();
}

// The seed alone decides the colours. A 1280x720 screen takes 160 x 90 = 14400 blocks.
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

void Painter::movePointer(int x, int y) {
  if (!screen_) return;
  xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                   static_cast<std::int16_t>(y));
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
  const std::uint8_t* data = xcb_get_image_data(image);
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image));
  // Only an image of 32 bits a pixel passes, for 1280x720 that is 3686400 bytes. Anything else
  // gives an empty result.
  if (length == static_cast<std::size_t>(width()) * static_cast<std::size_t>(height()) * 4) {
    pixels.assign(data, data + length);
  }
  std::free(image);
  return pixels;
}

void Painter::sync() {
  // The reply's content does not matter: the server handles one connection's requests in order, so
  // an answer means the earlier ones are done.
  if (screen_)
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

Animator::Animator(const std::string& display) {
  thread_ = std::thread([this, display] {
    Painter painter(display);
    while (!stop_) {
      // The step count is the seed, so each frame gets another one, from 1 on. It also rises when
      // the connection failed and nothing is drawn.
      painter.noise(++steps_);
      std::this_thread::sleep_for(10ms);
    }
  });
}

Animator::~Animator() {
  // Must come before join, which then waits for the current frame and its pause.
  stop_ = true;
  thread_.join();
}

}  // namespace velloro::test
