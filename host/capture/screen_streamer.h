#pragma once

// The screen and sound capture service the session drives, and the list of the
// machine's screens.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/displays.h"
#include "kit/media/encoded_frame.h"
#include "kit/wire/bytes.h"
#include "kit/wire/control.h"
#include "kit/wire/expected.h"

namespace asio {
class io_context;
}

namespace velloro {

struct StreamError {
  enum class Code { noDisplay, service };
  Code code = Code::service;
  std::string description;  // user-facing text
  bool temporary = false;   // a stop that a new start may get past (see CaptureStop)

  static StreamError noDisplay() { return {Code::noDisplay, "No display to share."}; }
  bool operator==(const StreamError&) const = default;
};

// What a started stream shows: the captured display and its capture size in pixels.
struct StreamInfo {
  std::uint32_t displayID = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const StreamInfo&) const = default;
};

// Owned by the main thread: every method is called there and every completion runs
// there. onFrame is called on the encoder's output thread, onAudio on the ".audio"
// queue and onStop on any thread; the handlers are installed once, before the first
// start.
class ScreenStreamer {
 public:
  using FrameHandler = std::function<void(EncodedFrame)>;
  using AudioHandler = std::function<void(Bytes)>;
  using StopHandler = std::function<void(std::optional<StreamError>)>;
  using StartCompletion = std::function<void(Expected<StreamInfo, StreamError>)>;

  static constexpr std::int64_t defaultBitrate = 12'000'000;

  // The platform's streamer; `main` is the context its completions are posted to.
  // Without `hardwareVideo` ("videoEncoder": "software") only the software encoder is used.
  static std::unique_ptr<ScreenStreamer> create(asio::io_context& main, bool hardwareVideo = true);

  ScreenStreamer() = default;
  virtual ~ScreenStreamer() = default;
  ScreenStreamer(const ScreenStreamer&) = delete;
  ScreenStreamer& operator=(const ScreenStreamer&) = delete;

  virtual void setOnFrame(FrameHandler handler) = 0;
  virtual void setOnAudio(AudioHandler handler) = 0;
  // Only for stops the capture service makes on its own, never for stopStreaming.
  virtual void setOnStop(StopHandler handler) = 0;

  // Read by the next startStreaming.
  virtual void setCapturesAudio(bool on) = 0;
  virtual bool capturesAudio() const = 0;

  // No id: the main display. The caller stops a running stream first.
  virtual void startStreaming(std::optional<std::uint32_t> display, StartCompletion done) = 0;
  // Afterwards no stream runs and the encoder holds no session; `done` always runs.
  virtual void stopStreaming(std::function<void()> done) = 0;
  // Returns at once: the next frame is a keyframe, re-encoded from the last image.
  virtual void sendKeyframe() = 0;

  // The video encoder's wanted bit rate (bits per second); safe from any thread.
  virtual void setWantedBitrate(std::int64_t bitsPerSecond) = 0;
  virtual std::int64_t wantedBitrate() const = 0;

  // The last started (or attempted) stream.
  virtual StreamInfo current() const = 0;
};

// The machine's screens. Owned by the main thread.
class DisplayList {
 public:
  static std::unique_ptr<DisplayList> create(asio::io_context& main);

  DisplayList() = default;
  virtual ~DisplayList() = default;
  DisplayList(const DisplayList&) = delete;
  DisplayList& operator=(const DisplayList&) = delete;

  // Physical screens in the system's order; the virtual display is never listed.
  virtual std::vector<DisplayInfo> listMonitors() = 0;
  // Nothing when the id names no display that is online now.
  virtual std::optional<DisplayBounds> bounds(std::uint32_t displayID) = 0;
};

}  // namespace velloro
