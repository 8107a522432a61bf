// CRTC gamma ramps through RandR on the X server $DISPLAY names.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "host/display/darkening.h"
#include "host/display/gamma_randr.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

template <typename T>
x11::Reply<T> reply(T* raw) {
  return x11::take(raw);
}

class RandrGamma final : public GammaControl {
 public:
  RandrGamma(std::shared_ptr<x11::Connection> connection, xcb_window_t root, std::string name)
      : shared_(std::move(connection)), root_(root), name_(std::move(name)) {}

  std::string displayName() override {
    owner_.check("RandrGamma::displayName");
    return name_;
  }

  std::vector<std::uint32_t> activeCrtcs() override {
    owner_.check("RandrGamma::activeCrtcs");
    std::vector<std::uint32_t> out;
    // Asks for the configuration the server already knows, without making it probe the outputs
    // again. If that fails the list is empty and darken() finds nothing to do.
    auto resources = reply(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
    if (!resources) return out;
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    for (int i = 0; i < count; ++i) {
      auto info = reply(xcb_randr_get_crtc_info_reply(
          connection_, xcb_randr_get_crtc_info(connection_, crtcs[i], resources->config_timestamp),
          nullptr));
      // A CRTC without a mode shows nothing; one whose info cannot be read is left out as well.
      if (info && info->mode != XCB_NONE) out.push_back(crtcs[i]);
    }
    return out;
  }

  std::optional<GammaRamp> gamma(std::uint32_t crtc) override {
    owner_.check("RandrGamma::gamma");
    auto size = reply(xcb_randr_get_crtc_gamma_size_reply(
        connection_, xcb_randr_get_crtc_gamma_size(connection_, crtc), nullptr));
    if (!size || size->size == 0) return std::nullopt;
    auto ramp = reply(xcb_randr_get_crtc_gamma_reply(
        connection_, xcb_randr_get_crtc_gamma(connection_, crtc), nullptr));
    if (!ramp || ramp->size == 0) return std::nullopt;
    // The accessors point into the reply's own buffer, which goes away with `ramp`, so each
    // channel is copied out.
    auto channel = [&](const std::uint16_t* data, int length) {
      return std::vector<std::uint16_t>(data, data + length);
    };
    return GammaRamp{
        channel(xcb_randr_get_crtc_gamma_red(ramp.get()),
                xcb_randr_get_crtc_gamma_red_length(ramp.get())),
        channel(xcb_randr_get_crtc_gamma_green(ramp.get()),
                xcb_randr_get_crtc_gamma_green_length(ramp.get())),
        channel(xcb_randr_get_crtc_gamma_blue(ramp.get()),
                xcb_randr_get_crtc_gamma_blue_length(ramp.get())),
    };
  }

  bool setGamma(std::uint32_t crtc, const GammaRamp& ramp) override {
    owner_.check("RandrGamma::setGamma");
    // The request carries one size for all three channels, and xcb reads that many values from
    // each pointer; a shorter channel would be read past its end. The size is a 16-bit field, so
    // 65536 entries would be sent as 0.
    if (ramp.red.empty() || ramp.red.size() != ramp.green.size() ||
        ramp.red.size() != ramp.blue.size() || ramp.red.size() > 0xffff) {
      return false;
    }
    auto cookie = xcb_randr_set_crtc_gamma_checked(
        connection_, crtc, static_cast<std::uint16_t>(ramp.red.size()), ramp.red.data(),
        ramp.green.data(), ramp.blue.data());
    // Waiting for the answer makes true mean that the server took the ramp. Darkening relies on it
    // to count black CRTCs and to decide whether the copy on disk may go.
    if (auto* error = xcb_request_check(connection_, cookie)) {
      std::free(error);
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<x11::Connection> shared_;  // maybe with other main-thread ports
  // Bound from shared_, so the order of these two members matters.
  x11::Connection& connection_ = *shared_;
  xcb_window_t root_;
  std::string name_;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<GammaControl> GammaControl::create() {
  return makeRandrGamma(std::make_shared<x11::Connection>(x11::Connection::open()));
}

std::unique_ptr<GammaControl> makeRandrGamma(std::shared_ptr<x11::Connection> connection) {
  if (!connection || !connection->usable()) return nullptr;
  auto version = reply(xcb_randr_query_version_reply(
      *connection, xcb_randr_query_version(*connection, 1, 3), nullptr));
  const xcb_screen_t* screen = connection->screen();
  // CRTCs and their gamma came with RandR 1.2, so a server answering 1.1 is turned down while 1.2
  // and later pass.
  if (!version || (version->major_version == 1 && version->minor_version < 2) || !screen) {
    return nullptr;
  }
  const xcb_window_t root = screen->root;
  // This text is stored with the saved ramps and compared letter by letter in
  // Darkening::recover(), so ":0" and ":0.0" count as different servers. An unset variable becomes
  // an empty name.
  const char* display = std::getenv("DISPLAY");
  return std::make_unique<RandrGamma>(std::move(connection), root, display ? display : "");
}

}  // namespace velloro
