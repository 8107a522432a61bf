#pragma once

// The phone's own display on GNOME: a virtual monitor that Mutter makes for a screen cast
// (RecordVirtual) in the size the stream's consumer takes, and keeps while that consumer
// does. Ours is kept on the main thread between streams and lent to the capture while it is
// streamed, so that one recording both makes the monitor and carries its pictures and the
// phone's pointer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/capture/pipewire_feed.h"
#include "host/platform/mutter_session.h"

namespace velloro {

// Owned by the main thread: every method but the two static ones is called there, and every
// completion runs there.
class MutterVirtualMonitor : public std::enable_shared_from_this<MutterVirtualMonitor> {
 public:
  using Created = std::function<void(std::optional<std::uint32_t> displayID)>;

  MutterVirtualMonitor(asio::io_context& main, BusConnection& bus,
                       std::shared_ptr<MutterRemoteDesktop> session);
  ~MutterVirtualMonitor();
  MutterVirtualMonitor(const MutterVirtualMonitor&) = delete;
  MutterVirtualMonitor& operator=(const MutterVirtualMonitor&) = delete;

  // Makes the monitor (removing an earlier one first); with `only`, it becomes the only
  // monitor in use until it goes, so that the user's windows are on it. The id is the one
  // the display list and the capture give its connector, told once Mutter lists it.
  void create(std::int64_t width, std::int64_t height, bool only, Created done);
  // Ends the recording and waits until Mutter no longer lists the monitor (Mutter then
  // puts the user's own monitors back).
  void remove(std::function<void()> done);
  std::optional<std::uint32_t> displayID() const;
  std::optional<std::string> connector() const;
  std::string lastOutcome() const { return outcome_; }

  // From the capture queue, never the main thread: the stream of monitor `id`, detached, for
  // the caller to attach; nothing when that monitor is not ours now.
  static std::unique_ptr<PipeWireFeed> lend(asio::io_context& main,
                                            std::weak_ptr<MutterVirtualMonitor> monitor,
                                            std::uint32_t id, std::chrono::milliseconds limit);
  // The lent stream back, detached; a stream that failed, or one of a monitor since
  // removed, is let go.
  static void giveBack(asio::io_context& main, std::weak_ptr<MutterVirtualMonitor> monitor,
                       std::unique_ptr<PipeWireFeed> feed);

 private:
  void begin(std::int64_t width, std::int64_t height, bool only, Created done);
  void recorded(std::int64_t width, std::int64_t height, bool only,
                const std::set<std::string>& before, Created done, MutterStream stream);
  void appeared(const MutterMonitor& monitor, bool only, Created done);
  void configured(std::uint32_t id, const MutterMonitor& at,
                  const std::optional<std::string>& refused, bool holds, bool othersOff,
                  const Created& done);
  void settle(std::function<void()> then);
  void failed(const std::string& why, Created done);
  void keep(std::unique_ptr<PipeWireFeed> feed);
  void lost(const std::string& reason);
  // Whether the picture just arrived differs much from the one before it.
  bool changedMuch();
  // Looks at Mutter's monitors every few milliseconds until `test` is true or `limit` passed.
  void watch(std::function<bool(const std::vector<MutterMonitor>&)> test,
             std::chrono::milliseconds limit, std::function<void(bool met)> then);

  asio::io_context& main_;
  BusConnection& bus_;
  std::shared_ptr<MutterRemoteDesktop> session_;
  std::uint64_t generation_ = 0;  // each create and remove makes earlier work stale
  std::uint64_t serial_ = 0;      // the session's recording that keeps the monitor
  std::optional<MutterMonitor> monitor_;
  std::unique_ptr<PipeWireFeed> feed_;  // while not lent
  bool lent_ = false;
  std::chrono::steady_clock::time_point lastMove_;  // of a picture that changed much, while kept
  std::vector<std::uint32_t> sample_;               // of the picture before
  std::string outcome_ = "no display of the phone's size was made yet";
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velloro
