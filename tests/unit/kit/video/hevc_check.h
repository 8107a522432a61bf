#pragma once

// Judges encoded video the way a phone would: FFmpeg's own HEVC decoder is given
// the parameter sets of the VideoFormat and the length-prefixed NAL units of each
// frame, rebuilt as an Annex-B stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/media/encoded_frame.h"

namespace velloro::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool keyframe = false;
  std::vector<std::uint8_t> y, u, v;  // tightly packed planes, chroma at half size

  int lumaAt(int x, int yPos) const { return y[static_cast<std::size_t>(yPos) * width + x]; }
  int cbAt(int x, int yPos) const {
    return u[static_cast<std::size_t>(yPos / 2) * (width / 2) + x / 2];
  }
  int crAt(int x, int yPos) const {
    return v[static_cast<std::size_t>(yPos / 2) * (width / 2) + x / 2];
  }
};

// NAL unit types of a length-prefixed frame; empty when the lengths do not add up.
std::optional<std::vector<int>> nalTypes(const Bytes& data, int lengthSize = 4);

// Feeds frames in order; a frame before any format is refused.
class HevcDecoder {
 public:
  HevcDecoder();
  ~HevcDecoder();
  HevcDecoder(const HevcDecoder&) = delete;
  HevcDecoder& operator=(const HevcDecoder&) = delete;

  // The picture this frame decodes to; nothing when the decoder rejects it.
  std::optional<DecodedPicture> decode(const EncodedFrame& frame);
  // Frames that referred to a picture the decoder never had (it then makes one up and
  // still gives a picture): a stream that lost frames and went on without a keyframe.
  int missingReferences() const { return missingReferences_; }

 private:
  int missingReferences_ = 0;
  struct State;
  std::unique_ptr<State> state_;
  std::optional<VideoFormat> format_;
};

}  // namespace velloro::test
