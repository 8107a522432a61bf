#include "kit/media/audio_encoder.h"

#include "kit/media/codec_library.h"

namespace velloro {

namespace {

constexpr int kMaxChannels = 8;

int bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::int16:
      return 2;
    case SampleFormat::int32:
      return 4;
    case SampleFormat::float32:
      return 4;
    case SampleFormat::float64:
      return 8;
  }
  return 0;
}

bool wellFormed(const PcmBuffer& buffer) {
  const PcmFormat& f = buffer.format;
  if (f.channels < 1 || f.channels > kMaxChannels) return false;
  const std::size_t planes = f.interleaved ? 1 : static_cast<std::size_t>(f.channels);
  if (buffer.planes.size() != planes) return false;
  const std::size_t needed = pcmPlaneSize(f, buffer.frameCount);
  for (const Bytes& plane : buffer.planes) {
    if (plane.size() < needed) return false;
  }
  return true;
}

}  // namespace

std::size_t pcmPlaneSize(const PcmFormat& format, int frameCount) {
  if (frameCount <= 0 || format.channels <= 0) return 0;
  const std::size_t perFrame = static_cast<std::size_t>(bytesPerSample(format.sampleFormat)) *
                               (format.interleaved ? static_cast<std::size_t>(format.channels) : 1);
  return perFrame * static_cast<std::size_t>(frameCount);
}

// One input format's road to AAC: an optional resampler into the encoder's own
// layout (48 kHz stereo float planar), a queue that collects whole packets, and
// the encoder itself.
// The libavcodec side lives in the codec library, loaded with the first sound.
// The libavcodec side lives in the codec library, held while the encoder converts.
struct AudioEncoder::Converter {
  std::shared_ptr<const CodecLibrary> library;
  AacConverter* aac = nullptr;

  Converter(std::shared_ptr<const CodecLibrary> codecs, AacConverter* made)
      : library(std::move(codecs)), aac(made) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() { library->freeAac(aac); }

  static std::unique_ptr<Converter> make(const PcmFormat& input) {
    auto library = holdCodecLibrary();
    AacConverter* made = library ? library->makeAac(input) : nullptr;
    if (!made) return nullptr;
    return std::make_unique<Converter>(std::move(library), made);
  }

  void push(const PcmBuffer& buffer, std::vector<Bytes>& packets) {
    library->pushToAac(aac, buffer, packets);
  }
};

AudioEncoder::AudioEncoder() = default;
AudioEncoder::~AudioEncoder() = default;

std::vector<Bytes> AudioEncoder::encodeBuffer(const PcmBuffer& buffer) {
  std::vector<Bytes> packets;
  if (buffer.frameCount <= 0 || !wellFormed(buffer)) return packets;

  if (!converter_ || inputFormat_ != buffer.format) {
    auto fresh = Converter::make(buffer.format);
    if (!fresh) return packets;
    converter_ = std::move(fresh);
    inputFormat_ = buffer.format;
  }
  converter_->push(buffer, packets);
  return packets;
}

}  // namespace velloro
