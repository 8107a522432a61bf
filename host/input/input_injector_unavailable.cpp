// Without a way to post synthetic events the phone's input is dropped.

#include "host/input/input_injector.h"

namespace velloro {
namespace {

class UnavailableInputInjector final : public InputInjector {
 public:
  void handle(const InputEvent&) override {}
  void typeText(const std::string&) override {}
  void releaseAll() override {}
  void setDisplayBounds(const DisplayBounds&) override {}
  void buildLayout() override {}
  std::vector<KeyLabel> keyLabels() override { return {}; }
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::create(asio::io_context&) {
  return std::make_unique<UnavailableInputInjector>();
}

}  // namespace velloro
