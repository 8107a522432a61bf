/*
 * Makes, watches and removes one virtual Mutter monitor. create first clears away the old one;
 * then begin asks for a recording, recorded connects its stream and waits for the monitor to be
 * listed, appeared puts the other monitors out of use if asked, and configured tells the id, while
 * a step that cannot go on ends in failed. Waiting is done by timers on the main loop, so late
 * callbacks compare a saved generation_ with the current one, and alive_ tells them that the
 * object is gone. Between captures the stream rests in feed_; lend and giveBack move it across
 * threads.
 */
#include "host/capture/virtual_monitor_mutter.h"

#include <algorithm>
#include <asio/post.hpp>
#include <future>
#include <set>

#include "host/platform/log.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;

// The pause between two looks, at the monitor list in watch and at the time since the last big
// change in settle.
constexpr auto kLook = 50ms;
// Mutter makes the monitor once the stream's format is settled, and rearranges the desktop
// in its next frame or two; a busy machine takes longer.
constexpr auto kAppearLimit = 10s;
// Running out of this is no failure: the monitor is still handed over, beside the others.
constexpr auto kArrangeLimit = 5s;
// remove calls its `done` after this long even if the monitor is still listed.
constexpr auto kGoneLimit = 5s;
// Settling ends once 400 ms have passed since its start and 250 ms since the last big change, or
// after 2 s in any case. With the last big change at 300 ms it ends at about 550 ms, with none at
// about 400 ms.
constexpr auto kSettleAtLeast = 400ms;
constexpr auto kQuiet = 250ms;
constexpr auto kSettleAtMost = 2s;
constexpr int kSampleStep = 16;  // pixels between two compared, across and down
// Of the compared pixels, the share that changed in a picture that says windows still move:
// Mutter's rearranging moves whole windows, where a clock, a cursor or typing changes little.
constexpr int kMuchPerMille = 20;

// The result points into `monitors` and is good only while that vector lives unchanged; null when
// the connector is not listed.
const MutterMonitor* find(const std::vector<MutterMonitor>& monitors,
                          const std::string& connector) {
  for (const auto& monitor : monitors) {
    if (monitor.connector == connector) return &monitor;
  }
  return nullptr;
}

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// `main` and `bus` are kept as references, so both must outlive this object.
MutterVirtualMonitor::MutterVirtualMonitor(asio::io_context& main, BusConnection& bus,
                                           std::shared_ptr<MutterRemoteDesktop> session)
    : main_(main), bus_(bus), session_(std::move(session)) {}

// Waiting callbacks hold their own copy of alive_, find it false and return without calling their
// completion: a create or remove still under way here is not answered.
MutterVirtualMonitor::~MutterVirtualMonitor() {
  *alive_ = false;
  // The recording's end removes the monitor; Mutter puts the user's monitors back.
  if (serial_) session_->stop(serial_);
}

// Answers from the first listing on, thus before create has called its `done`, and also while the
// stream is lent.
std::optional<std::uint32_t> MutterVirtualMonitor::displayID() const {
  if (!monitor_) return std::nullopt;
  return monitor_->id();
}

std::optional<std::string> MutterVirtualMonitor::connector() const {
  if (!monitor_) return std::nullopt;
  return monitor_->connector;
}

void MutterVirtualMonitor::create(std::int64_t width, std::int64_t height, bool only,
                                  Created done) {
  // With no earlier monitor, remove answers at once, so begin runs inside this call, and a refused
  // size reaches `done` before create returns.
  remove([this, alive = alive_, width, height, only, done = std::move(done)]() mutable {
    if (*alive) begin(width, height, only, std::move(done));
  });
}

void MutterVirtualMonitor::begin(std::int64_t width, std::int64_t height, bool only, Created done) {
  const auto generation = ++generation_;
  // 16384 is still accepted, 16385 is not; the bound also keeps the later casts to int exact.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    failed("no display of " + sizeText(width, height) + " can be made", std::move(done));
    return;
  }
  // The monitor Mutter makes for the stream is one that was not there before.
  std::set<std::string> before;
  // If this listing fails, `before` stays empty, and being virtual and of the right size is all
  // that picks out the new monitor.
  if (auto monitors = readMutterMonitors(bus_.connection())) {
    for (const auto& monitor : *monitors) before.insert(monitor.connector);
  }
  session_->recordVirtual([this, alive = alive_, generation, width, height, only,
                           before = std::move(before),
                           done = std::move(done)](Expected<MutterStream, std::string> stream) {
    if (!*alive) return;
    if (generation != generation_) {
      // serial_ was not set for this recording, so nothing else would stop it.
      if (stream) session_->stop(stream->serial);
      done(std::nullopt);  // a newer create or a remove came first
      return;
    }
    if (!stream) {
      failed("Mutter made no virtual monitor: " + stream.error(), done);
      return;
    }
    recorded(width, height, only, before, done, *stream);
  });
}

void MutterVirtualMonitor::recorded(std::int64_t width, std::int64_t height, bool only,
                                    const std::set<std::string>& before, Created done,
                                    MutterStream stream) {
  // Stored before anything can fail, because failed stops the recording by this number.
  serial_ = stream.serial;
  auto feed = PipeWireFeed::connect(main_, stream.node,
                                    std::pair{static_cast<int>(width), static_cast<int>(height)});
  if (!feed) {
    failed("its stream cannot be read (" + feed.error() + ")", std::move(done));
    return;
  }
  keep(std::move(*feed));
  auto seen = std::make_shared<std::optional<MutterMonitor>>();
  const auto generation = generation_;
  watch(
      [before, seen, width, height](const std::vector<MutterMonitor>& monitors) {
        for (const auto& monitor : monitors) {
          // A connector from `before` may be another program's virtual monitor of the same size,
          // so size alone is not enough.
          if (monitor.isVirtual && !before.count(monitor.connector) && monitor.modeWidth == width &&
              monitor.modeHeight == height) {
            *seen = monitor;
            return true;
          }
        }
        return false;
      },
      kAppearLimit,
      [this, generation, seen, only, width, height, done = std::move(done)](bool met) {
        // Comes before `met` is looked at: the fields may by now belong to a newer create, whose
        // recording failed would stop.
        if (generation != generation_) return done(std::nullopt);
        // lost drops feed_ without changing generation_, so a stream that ended during the wait is
        // noticed only here; outcome_ then holds the reason.
        if (!met || !feed_) {
          failed("Mutter listed no monitor of " + sizeText(width, height) +
                     (feed_ ? "" : " (" + outcome_ + ")"),
                 done);
          return;
        }
        appeared(**seen, only, done);
      });
}

// Tries to make the monitor the only one when `only` is set. A refusal does not end the create:
// the reason is logged and the id is told all the same.
void MutterVirtualMonitor::appeared(const MutterMonitor& monitor, bool only, Created done) {
  monitor_ = monitor;
  const auto id = monitor.id();
  std::string modes;
  for (const auto& [w, h] : monitor.modes) {
    modes += (modes.empty() ? "" : " ") + sizeText(w, h) + "@" + std::to_string(w) + "px";
  }
  hostLog("virtual display " + std::to_string(id) + ": modes " + modes);

  std::optional<std::string> refused;
  bool othersOff = false;
  if (only) {
    std::uint32_t serial = 0;
    // Read afresh so that the serial and the monitor given to applyOnlyMonitor come from the same
    // listing.
    auto monitors = readMutterMonitors(bus_.connection(), &serial);
    if (!monitors) {
      refused = monitors.error();
    } else if (const MutterMonitor* now = find(*monitors, monitor.connector)) {
      // Counted before the others go: if ours is the only one listed, no display is switched off
      // and configured leaves out its notice.
      othersOff = monitors->size() > 1;
      refused = applyOnlyMonitor(bus_.connection(), serial, *now);
    } else {
      refused = "the monitor went away";
    }
  }
  const auto generation = generation_;
  auto placed = std::make_shared<std::optional<MutterMonitor>>();
  const bool arranging = only && !refused;
  // With nothing to wait for, the limit of 0 ms makes this a single look that only learns where
  // the monitor lies.
  watch(
      [connector = monitor.connector, arranging, placed](const std::vector<MutterMonitor>& now) {
        const MutterMonitor* ours = find(now, connector);
        if (!ours) return false;
        *placed = *ours;
        // Accepting the request is not the end of it; the wait lasts until the list shows our
        // monitor alone, primary and at 0,0.
        return !arranging || (now.size() == 1 && ours->x == 0 && ours->y == 0 && ours->primary);
      },
      arranging ? kArrangeLimit : 0ms,
      [this, generation, id, refused, othersOff, arranging, placed,
       done = std::move(done)](bool met) {
        if (generation != generation_) return done(std::nullopt);
        if (!placed->has_value() || !feed_) {
          failed("Mutter removed the monitor again", done);
          return;
        }
        // The monitor can have moved since it was first seen, say from x 1920 to 0 once the others
        // are off, so monitor_ and the session both take the values of the last look.
        const MutterMonitor at = **placed;
        monitor_ = at;
        session_->place(serial_, at.x, at.y, at.width, at.height);
        if (arranging && met) {
          // settle does not stop for a newer create or remove, so the generation is compared again
          // when it is over.
          settle([this, generation, id, at, othersOff, done] {
            if (generation != generation_) return done(std::nullopt);
            configured(id, at, std::nullopt, true, othersOff, done);
          });
          return;
        }
        auto problem = refused;
        // The request was accepted but the list did not change in time; the display is then
        // reported as lying beside the others.
        if (!problem && arranging) problem = "Mutter kept the other monitors";
        configured(id, at, problem, false, false, done);
      });
}

void MutterVirtualMonitor::configured(std::uint32_t id, const MutterMonitor& at,
                                      const std::optional<std::string>& refused, bool holds,
                                      bool othersOff, const Created& done) {
  std::string status = "ok";
  if (refused) status = "error " + *refused;
  hostLog("virtual display " + std::to_string(id) + ": configured " + status + ", bounds " +
          sizeText(at.width, at.height) + " at " + std::to_string(at.x) + "," +
          std::to_string(at.y) + ", mirroring 0 display(s)");
  if (holds && othersOff) {
    hostLog(
        "virtual display: the computer's own displays are off while the phone's display "
        "is in use");
  }
  outcome_ =
      "GNOME on Wayland: a display of " + sizeText(at.width, at.height) + " (" + at.connector +
      ")" +
      (holds ? " holds the desktop while the phone uses it" : " beside the computer's displays");
  done(id);
}

// Mutter moves and resizes the windows over its next frames; a monitor removed before they
// settled left a window at the phone's size (seen on mutter 43.8 when a host was killed at
// once). The display is handed over once its pictures stopped changing much for a moment.
void MutterVirtualMonitor::settle(std::function<void()> then) {
  // Shared with the timer's handler, since the waiting goes on after settle has returned.
  struct Settle {
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point start;
    std::function<void()> then;
  };
  auto state = std::make_shared<Settle>(
      Settle{asio::steady_timer(main_), std::chrono::steady_clock::now(), std::move(then)});
  auto look = std::make_shared<std::function<void()>>();
  *look = [this, alive = alive_, state, weakLook = std::weak_ptr(look)] {
    if (!*alive) return;
    const auto now = std::chrono::steady_clock::now();
    const auto waited = now - state->start;
    // lastMove_ may lie before the start, or be the clock's zero if no picture has come; the
    // minimum keeps such a value from ending the wait at once.
    if ((waited >= kSettleAtLeast && now - lastMove_ >= kQuiet) || waited >= kSettleAtMost) {
      state->then();
      return;
    }
    state->timer.expires_after(kLook);
    // The function refers to itself only weakly, or it would never be freed. The pending handler
    // holds the strong reference that carries it to the next look.
    state->timer.async_wait([alive, look = weakLook.lock()](const std::error_code& error) {
      if (!error && *alive && look) (*look)();
    });
  };
  (*look)();
}

// Clears the fields before `done` runs, so that a create called from there finds nothing left
// over. serial_ is 0 when no recording began or lost has already stopped it.
void MutterVirtualMonitor::failed(const std::string& why, Created done) {
  if (serial_) session_->stop(serial_);
  serial_ = 0;
  feed_.reset();
  monitor_.reset();
  lent_ = false;
  hostLog("virtual display: creation failed");
  outcome_ = "GNOME on Wayland: " + why + "; the phone sees the main display";
  done(std::nullopt);
}

void MutterVirtualMonitor::keep(std::unique_ptr<PipeWireFeed> feed) {
  feed_ = std::move(feed);
  lent_ = false;
  // The first picture then finds no sample of its size and counts as a big change, which starts
  // the quiet time anew.
  sample_.clear();
  // The end of the stream is posted, not handled in place, because lost destroys the feed whose
  // handler is running.
  feed_->setHandlers(
      [this] {
        if (changedMuch()) lastMove_ = std::chrono::steady_clock::now();
      },
      [this, alive = alive_](std::string reason) {
        // Mutter ended the stream: the monitor is gone with it.
        if (*alive)
          asio::post(main_, [this, alive, reason] {
            // The object can go between the post and this run, hence the second look at alive_.
            if (*alive) lost(reason);
          });
      });
}

// Compares a grid of points with the grid of the last picture and keeps the new one for the next
// call, so it must run once per picture. The points begin half a step in: a picture of 1080x2400
// gives 67 by 150, 10050 in all.
bool MutterVirtualMonitor::changedMuch() {
  const auto picture = feed_ ? feed_->picture() : std::nullopt;
  if (!picture || !picture->pixels) return false;
  std::vector<std::uint32_t> now;
  now.reserve(static_cast<std::size_t>((picture->width / kSampleStep + 1) *
                                       (picture->height / kSampleStep + 1)));
  for (int y = kSampleStep / 2; y < picture->height; y += kSampleStep) {
    // Rows are taken as packed, four bytes a pixel: at width 1080 the pixel x 8, y 24 starts at
    // byte (24 * 1080 + 8) * 4 = 103712. The top byte of each pixel is masked off below, so it
    // cannot count as a change.
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        picture->pixels +
        static_cast<std::size_t>(y) * static_cast<std::size_t>(picture->width) * 4);
    for (int x = kSampleStep / 2; x < picture->width; x += kSampleStep)
      now.push_back(row[x] & 0xffffffu);
  }
  std::size_t changed = now.size();
  // Grids of different length cannot be compared point by point; all points then count as changed.
  if (now.size() == sample_.size()) {
    changed = 0;
    for (std::size_t i = 0; i < now.size(); ++i) changed += now[i] != sample_[i];
  }
  sample_ = std::move(now);
  // Whole numbers in place of a fraction: of 10050 points, 201 changed ones are enough (201000 >=
  // 201000), 200 are not.
  return changed * 1000 >= sample_.size() * kMuchPerMille;
}

void MutterVirtualMonitor::lost(const std::string& reason) {
  // This was posted, so feed_ may since have been removed, lent or replaced by a working one; only
  // a feed that reports a failure is dropped.
  if (!feed_ || feed_->failure().empty()) return;
  if (monitor_) hostLog("virtual display: gone (" + reason + ")");
  outcome_ = "GNOME on Wayland: the display of the phone's size went away (" + reason + ")";
  if (serial_) session_->stop(serial_);
  serial_ = 0;
  feed_.reset();
  monitor_.reset();
}

void MutterVirtualMonitor::remove(std::function<void()> done) {
  ++generation_;
  const bool existed = monitor_.has_value();
  // Copied because monitor_ is cleared before the wait that needs the name.
  const auto connector = monitor_ ? monitor_->connector : std::string();
  if (existed) hostLog("virtual display: removed");
  if (serial_) session_->stop(serial_);
  serial_ = 0;
  feed_.reset();  // a lent one is let go when it comes back
  monitor_.reset();
  lent_ = false;
  if (!existed) {
    done();
    return;
  }
  // `done` is called whether the monitor went or the time ran out; the result is not passed on.
  watch([connector](const std::vector<MutterMonitor>& now) { return !find(now, connector); },
        kGoneLimit, [done = std::move(done)](bool) { done(); });
}

// The first look happens inside the call, so `then` may run before watch returns. A listing that
// fails counts as not met and is tried again until the limit.
void MutterVirtualMonitor::watch(std::function<bool(const std::vector<MutterMonitor>&)> test,
                                 std::chrono::milliseconds limit,
                                 std::function<void(bool met)> then) {
  struct Watch {
    std::function<bool(const std::vector<MutterMonitor>&)> test;
    std::function<void(bool)> then;
    std::chrono::steady_clock::time_point end;
    std::uint64_t generation;
    asio::steady_timer timer;
  };
  auto watch = std::make_shared<Watch>(Watch{std::move(test), std::move(then),
                                             std::chrono::steady_clock::now() + limit, generation_,
                                             asio::steady_timer(main_)});
  auto look = std::make_shared<std::function<void(std::shared_ptr<Watch>)>>();
  *look = [this, alive = alive_, weakLook = std::weak_ptr(look)](std::shared_ptr<Watch> w) {
    if (!*alive) return;
    auto monitors = readMutterMonitors(bus_.connection());
    const bool met = monitors && w->test(*monitors);
    // A newer create or remove ends the wait; its `then` sees the change and says so.
    if (met || std::chrono::steady_clock::now() >= w->end || w->generation != generation_) {
      w->then(met);
      return;
    }
    w->timer.expires_after(kLook);
    w->timer.async_wait([alive, w, look = weakLook.lock()](const std::error_code& error) {
      if (!error && *alive && look) (*look)(w);
    });
  };
  (*look)(watch);
}

// Blocks the calling thread until the main loop has run the posted work; called on the main thread
// it would only wait out `limit`, as that work could not run.
std::unique_ptr<PipeWireFeed> MutterVirtualMonitor::lend(
    asio::io_context& main, std::weak_ptr<MutterVirtualMonitor> monitor, std::uint32_t id,
    std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<std::unique_ptr<PipeWireFeed>>>();
  auto future = promise->get_future();
  asio::post(main, [monitor, id, promise] {
    auto live = monitor.lock();
    // feed_ is empty while lent, so a second borrower gets nothing until the first has given it
    // back.
    if (!live || !live->monitor_ || live->monitor_->id() != id || !live->feed_ ||
        !live->feed_->failure().empty()) {
      promise->set_value(nullptr);
      return;
    }
    // The handlers use this object's fields and the feed is attached to the main loop; both ties
    // are cut before another thread gets it.
    live->feed_->setHandlers(nullptr, nullptr);
    live->feed_->detach();
    // monitor_ and serial_ stay as they are, so the recording goes on while the feed is away.
    live->lent_ = true;
    promise->set_value(std::move(live->feed_));
  });
  if (future.wait_for(limit) != std::future_status::ready) return nullptr;
  return future.get();
}

void MutterVirtualMonitor::giveBack(asio::io_context& main,
                                    std::weak_ptr<MutterVirtualMonitor> monitor,
                                    std::unique_ptr<PipeWireFeed> feed) {
  auto shared = std::make_shared<std::unique_ptr<PipeWireFeed>>(std::move(feed));
  asio::post(main, [monitor, shared] {
    auto live = monitor.lock();
    auto& back = *shared;
    if (!back) return;
    // remove and failed clear lent_, so a feed returned after them is dropped here and not taken
    // for the current monitor's.
    if (!live || !live->lent_ || !live->monitor_ || !back->failure().empty()) {
      const std::string reason = back->failure();
      back.reset();  // let go here, on the thread that now owns it
      // Still lent and still listed as ours means that the stream itself failed. lost could not
      // see that while feed_ was empty, so its work is done here.
      if (live && live->lent_ && live->monitor_) {
        live->lent_ = false;
        hostLog("virtual display: gone (" + reason + ")");
        live->outcome_ =
            "GNOME on Wayland: the display of the phone's size went away (" + reason + ")";
        if (live->serial_) live->session_->stop(live->serial_);
        live->serial_ = 0;
        live->monitor_.reset();
      }
      return;
    }
    // Attached to the main loop first; keep then sets the handlers again and clears lent_.
    back->attach(live->main_);
    live->keep(std::move(back));
  });
}

}  // namespace velloro
