#pragma once

// The codec library (libvelloro_codecs.so): libx265, the hardware encoders through
// libavcodec, and AAC. A host maps these libraries, and the many that libavcodec brings,
// only once a stream first needs them: the first encoder session or the first sound.

#include <memory>
#include <string>
#include <vector>

#include "kit/media/audio_encoder.h"
#include "kit/media/video_backend.h"

namespace velloro {

enum class HardwareEncoder { vaapi, nvenc, qsv };
struct AacConverter;  // the library's

struct CodecLibrary {
  std::unique_ptr<VideoBackend> (*makeX265)();
  // `node`: the DRM render node, for VAAPI.
  std::unique_ptr<VideoBackend> (*makeHardware)(HardwareEncoder kind, const std::string& node);
  // Null when `input` cannot be converted.
  AacConverter* (*makeAac)(const PcmFormat& input);
  void (*pushToAac)(AacConverter* converter, const PcmBuffer& buffer, std::vector<Bytes>& packets);
  void (*freeAac)(AacConverter* converter);
};

// The library, loaded when nothing holds it yet (from beside the program, from its
// ../lib/velloro folder or from the library path) and unloaded when the last holder lets
// go, so that an idle host maps none of it (libx265, which cannot be unloaded, keeps none of
// its code resident); null when it cannot be loaded (the reason in
// `codecLibraryError`). Everything made by the library must go before its holder.
// Thread-safe.
std::shared_ptr<const CodecLibrary> holdCodecLibrary();
std::string codecLibraryError();

// Inside the library.
namespace codecs {
std::unique_ptr<VideoBackend> makeX265Backend();
std::unique_ptr<VideoBackend> makeHardwareBackend(HardwareEncoder kind, const std::string& node);
AacConverter* makeAacConverter(const PcmFormat& input);
void pushToAac(AacConverter* converter, const PcmBuffer& buffer, std::vector<Bytes>& packets);
void freeAacConverter(AacConverter* converter);
}  // namespace codecs

}  // namespace velloro

// The library's one entry.
extern "C" const velloro::CodecLibrary* velloro_codec_library();
