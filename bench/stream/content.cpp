/*
 * Fills a caller-owned texture once and then, for each drawing, yields the column at which a
 * screen-wide view of it starts. The constructor turns the mode into flags, an interval and the
 * picture; next() either moves that column or, for plasma, rewrites the left half of the texture
 * in place, so the previous picture must have been read before the next call. paint() then copies
 * the view and lays the counter from forEachBlock() over it. The texture pointer is kept, not
 * copied, so the memory must outlive the object.
 */
#include "bench/stream/content.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velloro::bench {

Content::Content(std::string_view mode, std::uint32_t* texture)
    : texture_(texture),
      scroll_(mode == "scroll"),
      plasma_(mode == "plasma"),
      videoRate_(mode == "video60"   ? 60
                 : mode == "video20" ? 20
                                     : 0) {
  // A mode that matches no name falls through to 250 ms and a still picture, which is how "typing"
  // gets its 4 changes a second.
  interval_ = scroll_ || plasma_ ? std::chrono::microseconds(16'667)
              : videoRate_       ? std::chrono::microseconds(1'000'000 / videoRate_)
                                 : std::chrono::microseconds(250'000);
  std::uint32_t grain = 12345;
  // Smooth gradients with blocks of fine detail, like pages of text and pictures.
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kTextureWidth; ++x) {
      std::uint32_t r = static_cast<std::uint32_t>(128 + 100 * std::sin(x * 0.004 + y * 0.002));
      std::uint32_t g = static_cast<std::uint32_t>(128 + 100 * std::sin(y * 0.006));
      std::uint32_t b = static_cast<std::uint32_t>(128 + 100 * std::cos(x * 0.003));
      if ((x / 240 + y / 120) % 3 == 0 && ((x * 7 + y * 13) % 11) < 3) b = 20;
      if (videoRate_) {
        // The fixed seed and unsigned wraparound give the same grain in every run.
        grain = grain * 1103515245 + 12345;
        const std::uint32_t shift = (grain >> 16) % 48;
        // The gradients reach 228 and the grain adds up to 47, so without the clamp a sum such as
        // 275 would carry into the neighbouring channel.
        r = std::min(255u, r + shift), g = std::min(255u, g + shift),
        b = std::min(255u, b + shift / 2);
      }
      texture_[static_cast<std::size_t>(y) * kTextureWidth + x] = (r << 16) | (g << 8) | b;
    }
  }
  // The tables below stay empty in the other modes; next() reads them only when plasma_ is set.
  if (!plasma_) return;
  // Three moving waves summed into an index of a cyclic palette that also turns every
  // picture, so that no pixel keeps its colour.
  palette_.resize(256);
  for (int i = 0; i < 256; ++i) {
    const double a = i * 2 * M_PI / 256;
    const auto channel = [](double v) { return static_cast<std::uint32_t>(128 + 110 * v); };
    palette_[static_cast<std::size_t>(i)] = (channel(std::sin(a)) << 16) |
                                            (channel(std::sin(a + 2.1)) << 8) |
                                            channel(std::sin(a + 4.2));
  }
  // The extra 1024 entries are room for the time shift in next(): the highest index there is 1919
  // + 1023 = 2942, of 2944.
  waveX_.resize(kScreenWidth + 1024);
  waveY_.resize(kScreenHeight + 1024);
  waveD_.resize(kScreenWidth + kScreenHeight + 1024);
  for (std::size_t i = 0; i < waveX_.size(); ++i)
    waveX_[i] = static_cast<int>(64 + 63 * std::sin(static_cast<double>(i) * 0.011));
  for (std::size_t i = 0; i < waveY_.size(); ++i)
    waveY_[i] = static_cast<int>(64 + 63 * std::sin(static_cast<double>(i) * 0.017));
  for (std::size_t i = 0; i < waveD_.size(); ++i)
    waveD_[i] = static_cast<int>(64 + 63 * std::sin(static_cast<double>(i) * 0.007));
}

// Offsets stay below kScreenWidth, so offset plus a screen's width fits the double-width texture.
// Scrolling moves 6 columns a frame and wraps to 0 at frame 320.
int Content::next(std::uint32_t frame) {
  if (plasma_) {
    const int t = static_cast<int>(frame % 1024);
    for (int y = 0; y < kScreenHeight; ++y) {
      std::uint32_t* row = texture_ + static_cast<std::size_t>(y) * kTextureWidth;
      // The 7 * t term turns the palette; at the wrap of t it has advanced 7168, a multiple of
      // 256, so the turning itself does not jump.
      const int wy = waveY_[static_cast<std::size_t>(y + t)] + 7 * t;
      const int* wx = waveX_.data() + (t * 3) % 1024;
      const int* wd = waveD_.data() + y + t;
      for (int x = 0; x < kScreenWidth; ++x)
        row[x] = palette_[static_cast<std::size_t>((wx[x] + wy + wd[x]) & 255)];
    }
    return 0;
  }
  // A jump far beyond any motion search for the grainy picture.
  if (scroll_) return static_cast<int>((frame * 6) % kScreenWidth);
  // Frames 1, 2 and 3 start at columns 787, 1574 and 441.
  if (videoRate_) return static_cast<int>((frame * 787) % kScreenWidth);
  return 0;
}

void Content::forEachBlock(std::uint32_t value,
                           const std::function<void(int x, std::uint32_t rgb)>& block) {
  // The lowest bit is leftmost and bits above the 16th are dropped: value 5 gives white blocks at
  // x = 0 and x = 96.
  for (int bit = 0; bit < kCounterBits; ++bit)
    block(bit * kCounterBlock, (value >> bit) & 1 ? 0xffffffu : 0u);
}

void Content::paint(std::uint32_t* pixels, std::size_t stride, int offset,
                    std::uint32_t value) const {
  // The stride is in bytes and may exceed the row's pixels, so rows are addressed through a byte
  // pointer.
  auto* bytes = reinterpret_cast<unsigned char*>(pixels);
  for (int y = 0; y < kScreenHeight; ++y) {
    std::memcpy(bytes + static_cast<std::size_t>(y) * stride,
                texture_ + static_cast<std::size_t>(y) * kTextureWidth + offset,
                static_cast<std::size_t>(kScreenWidth) * 4);
  }
  // This must follow the copy, which would otherwise overwrite the counter.
  forEachBlock(value, [&](int x, std::uint32_t rgb) {
    for (int y = kCounterTop; y < kCounterTop + kCounterBlock; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(bytes + static_cast<std::size_t>(y) * stride);
      std::fill_n(row + x, kCounterBlock, rgb);
    }
  });
}

}  // namespace velloro::bench
