// The codec library's entry: what codec_library.cpp finds by name.

#include "kit/media/codec_library.h"

extern "C" __attribute__((visibility("default"))) const velloro::CodecLibrary*
velloro_codec_library() {
  using namespace velloro::codecs;
  static const velloro::CodecLibrary library{makeX265Backend, makeHardwareBackend, makeAacConverter,
                                             pushToAac, freeAacConverter};
  return &library;
}
