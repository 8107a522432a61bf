#pragma once

// Application icons as the phone shows them: 64 × 64 RGBA PNG, made from the images the
// desktop offers (PNG files, _NET_WM_ICON, the WM_HINTS pixmap).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kit/wire/bytes.h"

namespace velloro {

// 8-bit RGBA, not premultiplied, rows without padding.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Scaled to fill 64 × 64 and encoded as PNG; nothing when it cannot be encoded.
std::optional<Bytes> iconPNG(const IconImage& image);

// The best image of a _NET_WM_ICON value (ARGB cardinals): the smallest not below 64 pixels,
// else the largest.
std::optional<IconImage> bestNetIcon(const std::vector<std::uint32_t>& data);

// A PNG file, when it is one of a sensible size.
std::optional<IconImage> readPNG(const std::filesystem::path& path);

}  // namespace velloro
