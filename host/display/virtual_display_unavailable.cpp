// No spare output to make a display on: `create` gives nothing and the session
// streams the main display.

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "host/display/virtual_display.h"

namespace velloro {
namespace {

// Owned by the main thread.
class UnavailableVirtualDisplay final : public VirtualDisplay {
 public:
  explicit UnavailableVirtualDisplay(asio::io_context& main) : main_(main) {}

  void create(std::int64_t, std::int64_t, bool, CreateCompletion done) override {
    asio::post(main_, [done = std::move(done)] { done(std::nullopt); });
  }
  void remove(std::function<void()> done) override { asio::post(main_, std::move(done)); }
  std::optional<std::uint32_t> displayID() const override { return std::nullopt; }
  std::optional<VirtualDisplayIdentity> identity() const override { return std::nullopt; }
  std::string lastOutcome() const override { return "virtual displays are not built in"; }

 private:
  asio::io_context& main_;
};

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::make(asio::io_context& main) {
  return std::make_unique<UnavailableVirtualDisplay>(main);
}

}  // namespace velloro
