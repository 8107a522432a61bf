#pragma once

#include <optional>

#include "kit/wire/session.h"

namespace velloro {

// One compressed picture as the video encoder hands it out; keyframes carry the
// parameter sets the phone needs to (re)build its decoder.
struct EncodedFrame {
  VideoFrame frame;
  std::optional<VideoFormat> format;
  bool operator==(const EncodedFrame&) const = default;
};

}  // namespace velloro
