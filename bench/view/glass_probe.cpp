// Flips a square on one X display between black and white and times how long until the same
// place of another display (the viewer's, full screen at the same size) shows the new colour.
// Prints each sample in milliseconds, then p50 and p99.
//
// With --first, starts a viewer (COMMAND) and times how long until a place of its display
// shows a given colour: the first picture of a screen that does not change. The viewer is
// ended after each run.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

xcb_connection_t* open(const char* display, xcb_screen_t*& screen) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot open display %s\n", display);
    std::exit(1);
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  return c;
}

// The pixel's brightness (0 to 255), read back from the root window.
int brightness(xcb_connection_t* c, xcb_window_t root, int x, int y) {
  auto* reply = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), 1, 1, ~0u),
      nullptr);
  if (!reply) return -1;
  const std::uint8_t* data = xcb_get_image_data(reply);
  const int value = (data[0] + data[1] + data[2]) / 3;
  std::free(reply);
  return value;
}

// The pixel's colour as 0xRRGGBB; -1 when it could not be read.
long colour(xcb_connection_t* c, xcb_window_t root, int x, int y) {
  auto* reply = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), 1, 1, ~0u),
      nullptr);
  if (!reply) return -1;
  const std::uint8_t* data = xcb_get_image_data(reply);  // B, G, R, X on a 24-bit TrueColor root
  const long value = (long{data[2]} << 16) | (long{data[1]} << 8) | data[0];
  std::free(reply);
  return value;
}

bool near(long a, long b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(((a >> shift) & 0xff) - ((b >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

int first(int argc, char** argv) {
  if (argc < 8 || std::string(argv[6]) != "--") {
    std::fprintf(stderr,
                 "usage: velloro_glass_probe --first VIEWER_DISPLAY X Y RRGGBB -- COMMAND...\n");
    return 2;
  }
  xcb_screen_t* screen = nullptr;
  xcb_connection_t* viewer = open(argv[2], screen);
  const int x = std::atoi(argv[3]), y = std::atoi(argv[4]);
  const long wanted = std::strtol(argv[5], nullptr, 16);
  if (near(colour(viewer, screen->root, x, y), wanted)) {
    std::fprintf(stderr, "the viewer's display shows that colour already\n");
    return 1;
  }
  const auto started = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[7], argv + 7);
    _exit(127);
  }
  bool seen = false;
  while (Clock::now() - started < std::chrono::seconds(30)) {
    if (near(colour(viewer, screen->root, x, y), wanted)) {
      seen = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  if (!seen) {
    std::printf("not shown within 30 s\n");
    return 1;
  }
  std::printf("%.1f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--first") return first(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: velloro_glass_probe HOST_DISPLAY VIEWER_DISPLAY [SAMPLES]\n"
                 "       velloro_glass_probe --first VIEWER_DISPLAY X Y RRGGBB -- COMMAND...\n");
    return 2;
  }
  const int samples = argc > 3 ? std::atoi(argv[3]) : 60;
  xcb_screen_t* hostScreen = nullptr;
  xcb_screen_t* viewerScreen = nullptr;
  xcb_connection_t* host = open(argv[1], hostScreen);
  xcb_connection_t* viewer = open(argv[2], viewerScreen);

  // A square above everything on the host, away from the edges.
  const int x = 200, y = 200, side = 64;
  const xcb_window_t square = xcb_generate_id(host);
  const std::uint32_t values[] = {hostScreen->black_pixel, 1};
  xcb_create_window(host, XCB_COPY_FROM_PARENT, square, hostScreen->root, x, y, side, side, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, hostScreen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(host, square);
  xcb_flush(host);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<double> times;
  bool white = false;
  for (int i = 0; i < samples; ++i) {
    white = !white;
    const std::uint32_t pixel = white ? hostScreen->white_pixel : hostScreen->black_pixel;
    xcb_change_window_attributes(host, square, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(host, 0, square, 0, 0, 0, 0);
    // A round trip: the server has drawn the change when it answers.
    free(xcb_get_input_focus_reply(host, xcb_get_input_focus(host), nullptr));
    const auto changed = Clock::now();
    bool seen = false;
    while (Clock::now() - changed < std::chrono::seconds(2)) {
      const int value = brightness(viewer, viewerScreen->root, x + side / 2, y + side / 2);
      if (value >= 0 && (white ? value > 200 : value < 55)) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - changed).count();
    if (seen) {
      times.push_back(ms);
      std::printf("%.1f\n", ms);
    } else {
      std::printf("lost\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
  };
  std::printf("glass-to-glass latency: p50 %.1f ms, p99 %.1f ms over %zu of %d changes\n", at(0.5),
              at(0.99), times.size(), samples);
  return 0;
}
