#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/wire/bytes.h"

namespace velloro {

// Records the desktop's sound (what its speakers play) and hands it out as AAC
// packets, each one the payload of one `audio` message. Every start gets a fresh
// AudioEncoder, so no encoder state crosses from one stream into the next.
// Threads: start and stop are called from one controlling thread (the streamer's);
// onPacket runs on the capture's own thread, the ".audio" queue; it must not call
// start or stop, nor wait for anything the thread calling stop may hold (stop waits
// for a running onPacket to return).
class AudioCapture {
 public:
  using PacketHandler = std::function<void(Bytes packet)>;

  static std::unique_ptr<AudioCapture> create();

  virtual ~AudioCapture() = default;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Stops a running capture first. False when no sound can be recorded (for
  // example, no sound server is reachable); whyNot then holds a short lower-case
  // reason for the log, and nothing runs.
  virtual bool start(PacketHandler onPacket, std::string& whyNot) = 0;
  // No packet is delivered once this returns. Safe to call when not running.
  virtual void stop() = 0;

 protected:
  AudioCapture() = default;
};

}  // namespace velloro
