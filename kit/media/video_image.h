#pragma once

#include <cstdint>

namespace velloro {

// One captured picture in NV12: a full-size luma plane and a half-size plane of
// interleaved Cb/Cr pairs, both 8-bit, video range. The planes belong to the
// caller and only need to live for the call they are passed to.
struct VideoImage {
  int width = 0;
  int height = 0;
  const std::uint8_t* y = nullptr;
  int yStride = 0;
  const std::uint8_t* uv = nullptr;
  int uvStride = 0;

  bool operator==(const VideoImage&) const = default;
};

}  // namespace velloro
