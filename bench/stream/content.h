#pragma once

// What the stream benchmark shows, the same on every desktop: a 16-bit frame counter (black
// and white blocks) over a picture that changes in one of the benchmark's ways, drawn from a
// texture twice the screen's width.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace velloro::bench {

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kCounterBits = 16;
constexpr int kCounterBlock = 48;  // block edge, pixels
constexpr int kCounterTop = 200;   // away from the pointer in the corner

class Content {
 public:
  static constexpr int kTextureWidth = kScreenWidth * 2;
  static constexpr std::size_t kTexturePixels =
      static_cast<std::size_t>(kTextureWidth) * kScreenHeight;

  // "scroll", "plasma", "video60", "video20" or "typing"; `texture` holds kTexturePixels
  // XRGB pixels that the caller provides (shared memory for an X server).
  Content(std::string_view mode, std::uint32_t* texture);

  std::chrono::microseconds interval() const { return interval_; }
  // Whether the picture under the counter changes (not "typing").
  bool moves() const { return scroll_ || plasma_ || videoRate_ > 0; }
  // Makes drawing `frame` (from 1 on); the screen shows the texture's columns from the one
  // returned on.
  int next(std::uint32_t frame);

  // The counter's blocks for `value`: left edge and colour (0xffffff or 0), top kCounterTop.
  static void forEachBlock(std::uint32_t value,
                           const std::function<void(int x, std::uint32_t rgb)>& block);
  // Copies the screen's view of the texture from column `offset` and the counter into
  // `pixels` (kScreenWidth x kScreenHeight, `stride` bytes a row).
  void paint(std::uint32_t* pixels, std::size_t stride, int offset, std::uint32_t value) const;

 private:
  std::uint32_t* texture_;
  bool scroll_ = false;
  bool plasma_ = false;
  int videoRate_ = 0;
  std::chrono::microseconds interval_{250'000};
  std::vector<std::uint32_t> palette_;
  std::vector<int> waveX_, waveY_, waveD_;
};

}  // namespace velloro::bench
