// Without desktop access none of the system actions can be carried out.

#include "host/input/system_actions.h"

namespace velloro {
namespace {

// Each action returns at once without touching the desktop, and the object keeps no state.
class UnavailableSystemActions final : public SystemActions {
 public:
  void missionControl() override {}
  void appWindows() override {}
  void showDesktop() override {}
  void spaceLeft() override {}
  void spaceRight() override {}
  void lockScreen() override {}
  // The interface also gives nothing for fewer than two layouts, so a caller needs no special
  // case.
  std::optional<std::string> selectNextInputSource() override { return std::nullopt; }
  void declareUserActivity() override {}
  void displaySleepNow() override {}
  void sleepNow() override {}
  void beginActivity(const std::string&) override {}
  void endActivity() override {}
  void darkenDisplays() override {}
  void restoreDisplays() override {}
};

}  // namespace

// Neither argument is needed, hence no names; the caller owns the result.
std::unique_ptr<SystemActions> SystemActions::create(asio::io_context&, ToolRunner&) {
  return std::make_unique<UnavailableSystemActions>();
}

}  // namespace velloro
