// Which display is streamed, (re)starting the streamer, and the media send path.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "host/platform/log.h"
#include "host/server/display_work.h"
#include "host/server/send_path.h"
#include "host/server/session.h"

namespace velloro {

namespace {

// Video stops at 7 frames in flight and resumes only at 1 or fewer, so a slow link drains instead
// of flickering around one limit. Audio gives way earlier: with 5 or 6 frames in flight, packets
// are dropped while video still goes out.
constexpr int videoInFlightLimit = 7;
constexpr int videoResumeLevel = 1;
constexpr int audioInFlightLimit = 5;
constexpr std::int64_t helloVersion = 3;

using StartResult = Expected<StreamInfo, StreamError>;

asio::awaitable<StartResult> startStreamer(ScreenStreamer* streamer,
                                           std::optional<std::uint32_t> display) {
  co_return co_await displaywork::awaitCallback<StartResult>(
      [streamer, display](std::function<void(StartResult)> done) {
        streamer->startStreaming(display, std::move(done));
      });
}

}  // namespace

// Each start takes a new generation and waits for the display work before it, so two starts never
// drive the streamer at once. Audio, display and size are those of the moment of the call.
void Session::startStream(std::optional<Size> size) {
  if (!active) return;
  streamStarted = true;
  auto generation = ++displayGeneration;
  auto previous = displayWork;
  auto work = newDisplayTask();
  displayWork = work;
  asio::co_spawn(
      io,
      [weak = self, generation, connection = active.get(), audio = audioOn,
       selected = selectedDisplay, size, previous, work]() -> asio::awaitable<void> {
        try {
          co_await displaywork::later();
          co_await streamTask(weak, generation, connection, audio, selected, size, previous);
        } catch (...) {
        }
        // Reached after an exception too; otherwise the next start, which waits for this task,
        // would never run.
        work->finish();
      },
      asio::detached);
}

// Stops the old stream, prepares the display, then starts the new one. The session is held only
// between suspensions and locked anew after them, so a waiting task does not keep it alive and
// ends when it is gone.
asio::awaitable<void> Session::streamTask(std::weak_ptr<Session> weak, std::uint64_t generation,
                                          TlsConnection* connection, bool audio,
                                          std::optional<std::uint32_t> selected,
                                          std::optional<Size> size,
                                          std::shared_ptr<DisplayTask> previous) {
  co_await displaywork::waitFor(std::move(previous));
  auto session = weak.lock();
  // Starts overtaken while waiting end here: if generations 5, 6 and 7 are queued behind earlier
  // work, 5 and 6 see 7 and leave, and only 7 touches the displays.
  if (!session || session->displayGeneration != generation || session->active.get() != connection) {
    co_return;
  }
  auto* streamer = session->services.streamer.get();
  auto* display = session->services.virtualDisplay.get();
  auto removeVirtual = [display]() {
    return displaywork::awaitCallback<>(
        [display](std::function<void()> done) { display->remove(std::move(done)); });
  };
  session.reset();

  co_await displaywork::awaitCallback<>(
      [streamer](std::function<void()> done) { streamer->stopStreaming(std::move(done)); });
  session = weak.lock();
  if (!session) co_return;
  if (session->monitorsStale) {
    session->monitorsStale = false;
    session->monitors = session->services.displays->listMonitors();
  }
  streamer->setCapturesAudio(audio);
  // Without a usesVirtualDisplay hook the answer is yes.
  bool usesVirtual =
      !session->environment.usesVirtualDisplay || session->environment.usesVirtualDisplay();
  auto pausePhysical = session->timings.physicalDisplayPause;
  session.reset();

  std::optional<std::uint32_t> target;
  std::optional<std::uint32_t> virtualID;
  // A display picked by the user wins over a virtual one. If creating the virtual display yields
  // no ID, target stays empty and the streamer starts on the main display.
  if (!selected && size && usesVirtual) {
    virtualID = co_await displaywork::awaitCallback<std::optional<std::uint32_t>>(
        [display, size](std::function<void(std::optional<std::uint32_t>)> done) {
          display->create(size->first, size->second, true, std::move(done));
        });
    target = virtualID;
  } else if (!selected) {
    co_await removeVirtual();
  } else {
    co_await removeVirtual();
    co_await displaywork::pause(pausePhysical);
    target = selected;
  }
  if (!weak.lock()) co_return;

  auto result = co_await startStreamer(streamer, target);
  session = weak.lock();
  if (!session) co_return;
  if (result) {
    session->streamReady(connection, selected, virtualID, *result);
    co_return;
  }
  // An empty target already meant the main display, so there is nothing left to fall back to. With
  // a target, the virtual display is removed and one more start is tried without any.
  if (!target) {
    hostLog("stream: start failed " + result.error().description);
    session->streamFailed(connection, result.error());
    co_return;
  }
  hostLog("stream: display not capturable (" + result.error().description +
          "), using main display");
  session.reset();
  co_await removeVirtual();
  if (!weak.lock()) co_return;
  auto fallback = co_await startStreamer(streamer, std::nullopt);
  session = weak.lock();
  if (!session) co_return;
  if (fallback) {
    session->streamReady(connection, selected, virtualID, *fallback);
  } else {
    hostLog("stream: start failed " + fallback.error().description);
    session->streamFailed(connection, fallback.error());
  }
}

void Session::streamReady(TlsConnection* connection, std::optional<std::uint32_t> selected,
                          std::optional<std::uint32_t> virtualID, const StreamInfo& info) {
  // The active connection may have changed while the streamer was starting.
  if (active.get() != connection) return;
  auto bounds = services.displays->bounds(info.displayID)
                    .value_or(DisplayBounds{0, 0, info.width, info.height});
  services.injector->setDisplayBounds(bounds);
  // Judged by the display the streamer reports, since virtualID is passed in even when the start
  // fell back to the main display.
  virtualActive = !selected && virtualID && info.displayID == *virtualID;
  if (darkens) {
    services.system->darkenDisplays();
    after(timings.secondDarkenDelay, [connection](Session& session) {
      if (session.active.get() == connection && session.darkens) {
        session.services.system->darkenDisplays();
      }
    });
  }
  // Opens the gate in sendVideoFrame. Frames passing it from now on are still posted to io, so
  // they leave after the hello sent below.
  helloLink = connection;
  HostInfo hello{name, info.width, info.height, hostAddresses(), helloVersion};
  try {
    sendMessage(active, MessageType::hello, encodeJSON(hello));
  } catch (...) {
  }
  // Frames before the hello were dropped, so the phone needs a picture that does not refer to
  // them.
  services.streamer->sendKeyframe();
  sendExtras();
  if (extrasSent) sendReply(reply::Displays{monitors, selectedDisplay});
}

void Session::streamFailed(TlsConnection* connection, const StreamError& error) {
  if (active.get() != connection) return;
  endSession("Screen capture failed: " + error.description);
}

// Waits for the display work that is latest at the time of the call; work started afterwards is
// not waited for.
void Session::afterDisplayWork(ServerTimings::Duration delay, std::function<void(Session&)> then) {
  asio::co_spawn(
      io,
      [weak = self, work = displayWork, delay, then = std::move(then)]() -> asio::awaitable<void> {
        co_await displaywork::later();
        co_await displaywork::waitFor(work);
        co_await displaywork::pause(delay);
        if (auto session = weak.lock()) then(*session);
      },
      asio::detached);
}

// Under the lock it decides whether the frame goes out, and counts it; encoding happens outside
// the lock and sending on io. A full link leads through two states: skipping until it drains, then
// awaitingKeyframe until a keyframe arrives.
void Session::sendVideoFrame(EncodedFrame frame) {
  auto* link = activeLink.load();
  if (!link || helloLink.load() != link) return;
  {
    std::lock_guard guard(lock);
    auto askForKeyframe = [this] {
      asio::post(io, [weak = self] {
        if (auto session = weak.lock()) session->services.streamer->sendKeyframe();
      });
    };
    if (!skipping) {
      if (awaitingKeyframe) {
        // Pictures still leaving the encoder refer to dropped ones: the phone could not
        // decode them, so the stream resumes with the requested keyframe itself.
        if (!frame.frame.isKeyframe) {
          // Asks again after every kKeyframeRetryFrames dropped frames, in case a request brought
          // no keyframe.
          if (++droppedAwaitingKeyframe % kKeyframeRetryFrames == 0) askForKeyframe();
          return;
        }
        awaitingKeyframe = false;
      }
      if (inFlight >= videoInFlightLimit) {
        skipping = true;
        return;
      }
      // Counted before encoding and posting, so frames still queued on io weigh against the limit
      // as well.
      ++inFlight;
    } else {
      // The frame that finds the link drained is dropped too; it only switches the state and
      // requests the keyframe.
      if (inFlight > videoResumeLevel) return;
      skipping = false;
      awaitingKeyframe = true;
      droppedAwaitingKeyframe = 0;
      askForKeyframe();
      return;
    }
  }
  Bytes buffer;
  try {
    // The format precedes its frame in the same buffer, so both travel in one send and count as
    // one in flight.
    if (frame.format) encodeInto(buffer, MessageType::videoFormat, encode(*frame.format));
    encodeInto(buffer, MessageType::videoFrame, encode(frame.frame));
  } catch (...) {
    // The empty buffer is posted all the same, so that the count taken above is given back.
    buffer.clear();
  }
  // Sockets belong to the main thread; the count covers the time until the write completes.
  asio::post(io, [weak = self, link, buffer = std::move(buffer)]() mutable {
    auto session = weak.lock();
    if (!session) return;
    auto settle = [weak] {
      auto session = weak.lock();
      if (!session) return;
      std::lock_guard guard(session->lock);
      if (session->inFlight > 0) --session->inFlight;
    };
    // link is only compared here, never dereferenced, as that connection may be gone by now.
    if (session->active.get() != link || buffer.empty()) {
      settle();
      return;
    }
    session->active->send(std::move(buffer), [settle](std::error_code) { settle(); });
  });
}

void Session::sendAudioPacket(Bytes packet) {
  auto* link = activeLink.load();
  if (!link) return;
  int videoInFlight = 0;
  {
    std::lock_guard guard(lock);
    // Audio sends are not counted in flight; they only look at how far video is behind.
    if (skipping) return;
    videoInFlight = inFlight;
  }
  if (videoInFlight >= audioInFlightLimit) return;
  asio::post(io, [weak = self, link, packet = std::move(packet)] {
    auto session = weak.lock();
    if (session && session->active.get() == link) {
      sendMessage(session->active, MessageType::audio, packet);
    }
  });
}

}  // namespace velloro
