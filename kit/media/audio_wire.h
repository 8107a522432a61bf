#pragma once

namespace velloro {

// What both ends of the sound stream agree on; the phone decodes with exactly these.
namespace AudioWire {
inline constexpr double sampleRate = 48'000;
inline constexpr int channels = 2;
inline constexpr int bitRate = 128'000;
// One AAC access unit per `audio` message.
inline constexpr int framesPerPacket = 1024;
}  // namespace AudioWire

}  // namespace velloro
