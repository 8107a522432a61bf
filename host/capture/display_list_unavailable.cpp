// Without access to the window system there are no screens to list.

#include "host/capture/screen_streamer.h"

namespace velloro {
namespace {

class UnavailableDisplayList final : public DisplayList {
 public:
  std::vector<DisplayInfo> listMonitors() override { return {}; }
  std::optional<DisplayBounds> bounds(std::uint32_t) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<DisplayList> DisplayList::create(asio::io_context&) {
  return std::make_unique<UnavailableDisplayList>();
}

}  // namespace velloro
