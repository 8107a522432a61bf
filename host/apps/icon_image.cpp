/*
 * Turns icons from different sources into one form, a 64x64 PNG. bestNetIcon picks an image out of
 * packed ARGB words and readPNG decodes a file; both give an RGBA image, which iconPNG scales and
 * encodes. An input that cannot be used gives an empty optional. Library contexts, buffers and the
 * file are held by smart pointers, so the early returns release them.
 */
#include "host/apps/icon_image.h"

#include <libyuv/scale_argb.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velloro {
namespace {

// Both the side of the finished icon and the size bestNetIcon aims for.
constexpr std::uint32_t kIconSide = 64;
// Larger images are not worth decoding for a 64-pixel icon.
constexpr std::uint32_t kLargestSide = 1024;
constexpr long kLargestFile = 8 * 1024 * 1024;

// libspng hands over the encoded buffer as malloc'd memory, so it goes back through free, not
// delete.
struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using Context = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

}  // namespace

std::optional<Bytes> iconPNG(const IconImage& image) {
  // ARGBScale gets only a pointer and dimensions, so the buffer must match them exactly.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::nullopt;
  }
  // The filters treat the four bytes of a pixel alike, whatever their order. A smaller image
  // is enlarged without blending: libyuv's blend there dims even an image of one colour.
  const auto filter = image.width >= kIconSide && image.height >= kIconSide ? libyuv::kFilterBox
                                                                            : libyuv::kFilterNone;
  // The result is square whatever the input: a 128x32 image is stretched, not padded.
  std::vector<std::uint8_t> rgba(kIconSide * kIconSide * 4);
  if (libyuv::ARGBScale(image.rgba.data(), static_cast<int>(image.width * 4),
                        static_cast<int>(image.width), static_cast<int>(image.height), rgba.data(),
                        kIconSide * 4, kIconSide, kIconSide, filter) != 0) {
    return std::nullopt;
  }
  Context context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!context) return std::nullopt;
  // The output target and the header must be set before encoding starts.
  spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = kIconSide;
  header.height = kIconSide;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(context.get(), &header);
  if (spng_encode_image(context.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    return std::nullopt;
  }
  std::size_t size = 0;
  int error = 0;
  std::unique_ptr<void, FreeDeleter> png(spng_get_png_buffer(context.get(), &size, &error));
  if (!png || error) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(png.get());
  return Bytes(bytes, bytes + size);
}

// The data is a run of images, each a width, a height and then width * height pixels. A broken
// header ends the walk, but an image found before it still counts.
std::optional<IconImage> bestNetIcon(const std::vector<std::uint32_t>& data) {
  const std::uint32_t* best = nullptr;
  std::uint32_t bestSide = 0;
  for (std::size_t i = 0; i + 2 <= data.size();) {
    auto width = data[i], height = data[i + 1];
    if (width == 0 || height == 0 || width > 4096 || height > 4096 ||
        data.size() - i - 2 < std::size_t{width} * height) {
      break;
    }
    auto side = std::min(width, height);
    // Takes the smallest side of at least 64, otherwise the largest below it. With sides 32, 128,
    // 48 and 96 the choice goes from 32 to 128, skips 48 and ends at 96. Of equal sides the first
    // stays.
    bool better = !best || (side >= kIconSide ? (bestSide < kIconSide || side < bestSide)
                                              : (bestSide < kIconSide && side > bestSide));
    if (better) {
      best = &data[i];
      bestSide = side;
    }
    i += 2 + std::size_t{width} * height;
  }
  if (!best) return std::nullopt;
  IconImage image{best[0], best[1], {}};
  image.rgba.reserve(std::size_t{image.width} * image.height * 4);
  for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i) {
    // Reorders ARGB to RGBA by shifts, so host byte order plays no part: 0x80FF2010 becomes FF 20
    // 10 80.
    const auto argb = best[2 + i];
    image.rgba.push_back(static_cast<std::uint8_t>(argb >> 16));
    image.rgba.push_back(static_cast<std::uint8_t>(argb >> 8));
    image.rgba.push_back(static_cast<std::uint8_t>(argb));
    image.rgba.push_back(static_cast<std::uint8_t>(argb >> 24));
  }
  return image;
}

std::optional<IconImage> readPNG(const std::filesystem::path& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return std::nullopt;
  const long size = std::ftell(file.get());
  if (size <= 0 || size > kLargestFile) return std::nullopt;
  // The decoder reads from the current position, which the size check left at the end.
  std::rewind(file.get());
  Context context(spng_ctx_new(0), spng_ctx_free);
  if (!context) return std::nullopt;
  spng_set_png_file(context.get(), file.get());
  spng_ihdr header{};
  // The dimensions are checked from the header alone, before memory for the pixels is allocated.
  if (spng_get_ihdr(context.get(), &header) != 0 || header.width == 0 || header.height == 0 ||
      header.width > kLargestSide || header.height > kLargestSide) {
    return std::nullopt;
  }
  std::size_t length = 0;
  if (spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &length) != 0) return std::nullopt;
  IconImage image{header.width, header.height, std::vector<std::uint8_t>(length)};
  // SPNG_DECODE_TRNS carries transparency stored in a tRNS chunk over into the alpha bytes.
  if (spng_decode_image(context.get(), image.rgba.data(), length, SPNG_FMT_RGBA8,
                        SPNG_DECODE_TRNS) != 0) {
    return std::nullopt;
  }
  return image;
}

}  // namespace velloro
