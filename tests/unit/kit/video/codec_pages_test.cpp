// An idle host keeps none of libx265's code resident: the library stays mapped once the codecs
// are unloaded, but its code pages go back, and come from the file again for the next session.
// Its own binary: nothing else in it may map libx265 before the codecs are loaded.

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kit/media/video_encoder.h"
#include "tests/unit/kit/video/x265_leaks.h"

// Sanitizer builds keep the codec library loaded (codec_library.cpp).
#if defined(__SANITIZE_ADDRESS__)
#define VELLORO_CODECS_STAY_LOADED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLORO_CODECS_STAY_LOADED 1
#endif
#endif
#ifndef VELLORO_CODECS_STAY_LOADED
#define VELLORO_CODECS_STAY_LOADED 0
#endif

namespace velloro {
namespace {

// Resident kB of libx265's mappings that cannot be written and hold only the file's pages.
std::int64_t residentX265CodeKb() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool code = false;
  std::int64_t rss = 0, own = 0, total = 0;
  auto close = [&] {
    if (code && own == 0) total += rss;
    rss = own = 0;
  };
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      close();
      const std::string perms = line.substr(line.find(' ') + 1, 4);
      code = line.find("libx265") != std::string::npos && perms[1] != 'w';
    } else if (line.rfind("Rss:", 0) == 0) {
      rss = std::stoll(line.substr(4));
    } else if (line.rfind("Anonymous:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      own += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  close();
  return total;
}

// Three pictures of a square moving on grey, coded in a session of their own.
std::vector<EncodedFrame> codeThree() {
  VideoEncoderOptions options;
  options.backends = backendOrder(false);
  options.refreshQp = 0;
  std::vector<EncodedFrame> frames;
  std::mutex mutex;
  std::condition_variable arrived;
  VideoEncoder encoder(2'000'000, options);
  encoder.onFrame = [&](EncodedFrame frame) {
    std::lock_guard guard(mutex);
    frames.push_back(std::move(frame));
    arrived.notify_all();
  };
  const int width = 320, height = 240;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height);
  std::vector<std::uint8_t> uv(static_cast<std::size_t>(width) * height / 2, 128);
  for (int step = 0; step < 3; ++step) {
    std::fill(y.begin(), y.end(), 100);
    for (int row = 60; row < 120; ++row)
      for (int col = 20 + step * 8; col < 80 + step * 8; ++col)
        y[static_cast<std::size_t>(row) * width + col] = 220;
    const VideoImage image{width, height, y.data(), width, uv.data(), width};
    EXPECT_FALSE(encoder.encodeFrame(image, step * 16'667).has_value());
    encoder.drain();
  }
  {
    std::unique_lock guard(mutex);
    arrived.wait_for(guard, std::chrono::seconds(20), [&] { return frames.size() >= 3; });
  }
  EXPECT_GT(residentX265CodeKb(), 0);
  encoder.invalidate();
  std::lock_guard guard(mutex);
  return frames;
}

TEST(CodecPages, AClosedSessionGivesBackLibx265sCodeAndTheNextCodesAlike) {
  EXPECT_EQ(residentX265CodeKb(), 0) << "libx265 is mapped before the codecs are loaded";
  const auto first = codeThree();
  if (!VELLORO_CODECS_STAY_LOADED) {
    EXPECT_EQ(residentX265CodeKb(), 0);
  }
  const auto second = codeThree();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].frame.data, second[i].frame.data) << i;
  }
}

}  // namespace
}  // namespace velloro
