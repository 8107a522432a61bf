// What a build without desktop access gets for the session's desktop services:
// no application is tracked.

#include "host/server/app_tracker.h"

namespace velloro {
namespace {

class UnavailableAppTracker final : public AppTracker {
 public:
  void setOnApps(AppsHandler) override {}
  void setOnFront(FrontHandler) override {}
  void start() override {}
  void stop() override {}
  std::vector<AppInfo> currentApps() override { return {}; }
  std::optional<std::string> frontmost() override { return std::nullopt; }
  void activate(const std::string&, ActivateCompletion) override {}
  void fitWindow(std::int64_t, std::uint32_t) override {}
  void restoreWindows() override {}
};

}  // namespace

std::unique_ptr<AppTracker> AppTracker::create(asio::io_context&) {
  return std::make_unique<UnavailableAppTracker>();
}

}  // namespace velloro
