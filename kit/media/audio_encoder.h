#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/media/audio_wire.h"
#include "kit/wire/bytes.h"

namespace velloro {

enum class SampleFormat { int16, int32, float32, float64 };

// The shape of linear PCM as a capture source delivers it.
struct PcmFormat {
  SampleFormat sampleFormat = SampleFormat::float32;
  int sampleRate = 48'000;
  int channels = 2;
  bool interleaved = true;

  bool operator==(const PcmFormat&) const = default;
};

// One buffer of captured sound. Interleaved data has one plane holding every
// channel; planar data has one plane per channel.
struct PcmBuffer {
  PcmFormat format;
  int frameCount = 0;
  std::vector<Bytes> planes;

  bool operator==(const PcmBuffer&) const = default;
};

// Bytes one plane of `buffer` must hold for its frame count.
std::size_t pcmPlaneSize(const PcmFormat& format, int frameCount);

// Compresses captured PCM into raw AAC-LC access units (48 kHz, stereo, 128 kbit/s,
// 1024 frames each, no ADTS header): each returned packet is one `audio` payload.
// Owned by the sound capture thread (the ".audio" queue); it is the only caller.
class AudioEncoder {
 public:
  AudioEncoder();
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // The packets this buffer completes, possibly none. Frames short of a whole
  // packet stay inside and lead the packets of a later call. A buffer in a format
  // other than the last one's starts a fresh converter; whatever the old one still
  // held is dropped. Malformed buffers and encoder failures give no packets.
  std::vector<Bytes> encodeBuffer(const PcmBuffer& buffer);

  // The format the current converter was made for; none before the first buffer.
  std::optional<PcmFormat> inputFormat() const { return inputFormat_; }

 private:
  struct Converter;
  std::unique_ptr<Converter> converter_;
  std::optional<PcmFormat> inputFormat_;
};

}  // namespace velloro
