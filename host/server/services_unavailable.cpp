// What a build without desktop access gets for the session's desktop services:
// nothing is tracked and the clipboard is empty.

#include "host/server/app_tracker.h"
#include "host/server/pasteboard.h"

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

class UnavailablePasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() override { return 0; }
  bool isConcealed() override { return false; }
  std::optional<std::string> text() override { return std::nullopt; }
  void setText(const std::string&) override {}
  std::vector<std::string> files() override { return {}; }
};

}  // namespace

std::unique_ptr<AppTracker> AppTracker::create(asio::io_context&) {
  return std::make_unique<UnavailableAppTracker>();
}
std::unique_ptr<Pasteboard> Pasteboard::create(asio::io_context&) {
  return std::make_unique<UnavailablePasteboard>();
}

}  // namespace velloro
