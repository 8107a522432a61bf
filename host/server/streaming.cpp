// Which display is streamed, (re)starting the streamer, and the media send path.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "host/platform/log.h"
#include "host/server/display_work.h"
#include "host/server/host_server.h"

namespace velloro {

namespace {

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

void HostServer::startStream(std::optional<Size> size) {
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
        work->finish();
      },
      asio::detached);
}

asio::awaitable<void> HostServer::streamTask(std::weak_ptr<HostServer> weak,
                                             std::uint64_t generation, TlsConnection* connection,
                                             bool audio, std::optional<std::uint32_t> selected,
                                             std::optional<Size> size,
                                             std::shared_ptr<DisplayTask> previous) {
  co_await displaywork::waitFor(std::move(previous));
  auto server = weak.lock();
  if (!server || server->displayGeneration != generation || server->active.get() != connection) {
    co_return;
  }
  auto* streamer = server->services.streamer.get();
  auto* display = server->services.virtualDisplay.get();
  auto removeVirtual = [display]() {
    return displaywork::awaitCallback<>(
        [display](std::function<void()> done) { display->remove(std::move(done)); });
  };
  server.reset();

  co_await displaywork::awaitCallback<>(
      [streamer](std::function<void()> done) { streamer->stopStreaming(std::move(done)); });
  server = weak.lock();
  if (!server) co_return;
  if (server->monitorsStale) {
    server->monitorsStale = false;
    server->monitors = server->services.displays->listMonitors();
  }
  streamer->setCapturesAudio(audio);
  bool usesVirtual =
      !server->environment.usesVirtualDisplay || server->environment.usesVirtualDisplay();
  auto pausePhysical = server->timings.physicalDisplayPause;
  server.reset();

  std::optional<std::uint32_t> target;
  std::optional<std::uint32_t> virtualID;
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
  server = weak.lock();
  if (!server) co_return;
  if (result) {
    server->streamReady(connection, selected, virtualID, *result);
    co_return;
  }
  if (!target) {
    hostLog("stream: start failed " + result.error().description);
    server->streamFailed(connection, result.error());
    co_return;
  }
  hostLog("stream: display not capturable (" + result.error().description +
          "), using main display");
  server.reset();
  co_await removeVirtual();
  if (!weak.lock()) co_return;
  auto fallback = co_await startStreamer(streamer, std::nullopt);
  server = weak.lock();
  if (!server) co_return;
  if (fallback) {
    server->streamReady(connection, selected, virtualID, *fallback);
  } else {
    hostLog("stream: start failed " + fallback.error().description);
    server->streamFailed(connection, fallback.error());
  }
}

void HostServer::streamReady(TlsConnection* connection, std::optional<std::uint32_t> selected,
                             std::optional<std::uint32_t> virtualID, const StreamInfo& info) {
  if (active.get() != connection) return;
  auto bounds = services.displays->bounds(info.displayID)
                    .value_or(DisplayBounds{0, 0, info.width, info.height});
  services.injector->setDisplayBounds(bounds);
  virtualActive = !selected && virtualID && info.displayID == *virtualID;
  if (darkens) {
    services.system->darkenDisplays();
    after(timings.secondDarkenDelay, [connection](HostServer& server) {
      if (server.active.get() == connection && server.darkens) {
        server.services.system->darkenDisplays();
      }
    });
  }
  HostInfo hello{name, info.width, info.height, hostAddresses(), helloVersion};
  try {
    sendMessage(active, MessageType::hello, encodeJSON(hello));
  } catch (...) {
  }
  services.streamer->sendKeyframe();
  sendExtras();
  if (extrasSent) sendReply(reply::Displays{monitors, selectedDisplay});
}

void HostServer::streamFailed(TlsConnection* connection, const StreamError& error) {
  if (active.get() != connection) return;
  endSession("Screen capture failed: " + error.description);
}

void HostServer::afterDisplayWork(ServerTimings::Duration delay,
                                  std::function<void(HostServer&)> then) {
  asio::co_spawn(
      io,
      [weak = self, work = displayWork, delay, then = std::move(then)]() -> asio::awaitable<void> {
        co_await displaywork::later();
        co_await displaywork::waitFor(work);
        co_await displaywork::pause(delay);
        if (auto server = weak.lock()) then(*server);
      },
      asio::detached);
}

void HostServer::sendVideoFrame(EncodedFrame frame) {
  auto* link = activeLink.load();
  if (!link) return;
  {
    std::lock_guard guard(lock);
    auto askForKeyframe = [this] {
      asio::post(io, [weak = self] {
        if (auto server = weak.lock()) server->services.streamer->sendKeyframe();
      });
    };
    if (!skipping) {
      if (awaitingKeyframe) {
        // Pictures still leaving the encoder refer to dropped ones: the phone could not
        // decode them, so the stream resumes with the requested keyframe itself.
        if (!frame.frame.isKeyframe) {
          if (++droppedAwaitingKeyframe % kKeyframeRetryFrames == 0) askForKeyframe();
          return;
        }
        awaitingKeyframe = false;
      }
      if (inFlight >= videoInFlightLimit) {
        skipping = true;
        return;
      }
      ++inFlight;
    } else {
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
    if (frame.format) encodeInto(buffer, MessageType::videoFormat, encode(*frame.format));
    encodeInto(buffer, MessageType::videoFrame, encode(frame.frame));
  } catch (...) {
    buffer.clear();
  }
  // Sockets belong to the main thread; the count covers the time until the write completes.
  asio::post(io, [weak = self, link, buffer = std::move(buffer)]() mutable {
    auto server = weak.lock();
    if (!server) return;
    auto settle = [weak] {
      auto server = weak.lock();
      if (!server) return;
      std::lock_guard guard(server->lock);
      if (server->inFlight > 0) --server->inFlight;
    };
    if (server->active.get() != link || buffer.empty()) {
      settle();
      return;
    }
    server->active->send(std::move(buffer), [settle](std::error_code) { settle(); });
  });
}

void HostServer::sendAudioPacket(Bytes packet) {
  auto* link = activeLink.load();
  if (!link) return;
  int videoInFlight = 0;
  {
    std::lock_guard guard(lock);
    if (skipping) return;
    videoInFlight = inFlight;
  }
  if (videoInFlight >= audioInFlightLimit) return;
  asio::post(io, [weak = self, link, packet = std::move(packet)] {
    auto server = weak.lock();
    if (server && server->active.get() == link) {
      server->sendMessage(server->active, MessageType::audio, packet);
    }
  });
}

}  // namespace velloro
