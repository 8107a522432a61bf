/*
 * Fetches a window's icon from the X server by way of its WM_HINTS property and converts it to
 * RGBA. The property names a pixmap and perhaps a mask; both are read whole into client memory,
 * and the pixels are then decoded one by one according to the server's bit and byte order. Two
 * kinds of icon are handled: bitmaps of depth 1, and true-color pixmaps of the root window's
 * depth. Each request waits for its reply.
 */
#include "host/apps/hints_icon_x11.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/platform/x11/connection.h"

namespace velloro {
namespace {

// Flags in the property's first field. They tell whether the pixmap in field 3 and the mask in
// field 7 were set.
constexpr std::uint32_t kIconPixmapHint = 1u << 2;
constexpr std::uint32_t kIconMaskHint = 1u << 5;
constexpr std::uint16_t kLargestSide = 512;

using x11::Reply;

// An image as the server sent it. `stride` is the bytes from one row to the next, padding
// included, and `data` keeps the server's bit and byte order.
struct Pixels {
  std::uint16_t width = 0, height = 0;
  std::uint8_t depth = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> data;
};

std::optional<Pixels> readPixmap(xcb_connection_t* c, xcb_pixmap_t pixmap) {
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), nullptr));
  // The size is checked before the image is requested, which bounds the transfer and keeps the
  // division by the height below valid.
  if (!geometry || geometry->width == 0 || geometry->height == 0 ||
      geometry->width > kLargestSide || geometry->height > kLargestSide) {
    return std::nullopt;
  }
  Reply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, geometry->width,
                                        geometry->height, ~0u),
                          nullptr));
  if (!image) return std::nullopt;
  Pixels pixels{geometry->width, geometry->height, geometry->depth, 0, {}};
  const auto* bytes = xcb_get_image_data(image.get());
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  pixels.data.assign(bytes, bytes + length);
  // A bitmap 10 pixels wide and high, with rows padded to 32 bits, arrives as 40 bytes: a stride
  // of 4, though 2 bytes would hold the pixels.
  pixels.stride = length / pixels.height;  // rows are padded as the server likes
  return pixels;
}

// A pixel of a depth-1 image: bit order as the server says.
bool bit(const Pixels& pixels, const xcb_setup_t* setup, std::uint32_t x, std::uint32_t y) {
  const auto byte = pixels.data[y * pixels.stride + x / 8];
  // Pixel 10 lies in byte 1 at position 2: shift 2 when the lowest bit comes first, otherwise 5.
  const auto shift =
      setup->bitmap_format_bit_order == XCB_IMAGE_ORDER_LSB_FIRST ? x % 8 : 7 - x % 8;
  return (byte >> shift) & 1;
}

std::uint32_t word(const Pixels& pixels, const xcb_setup_t* setup, std::uint32_t x,
                   std::uint32_t y) {
  std::uint32_t value = 0;
  // Copied because the address need not be aligned for a 32-bit read. Four bytes per pixel are
  // assumed, which the caller checks through the stride.
  std::memcpy(&value, &pixels.data[y * pixels.stride + x * 4], 4);
  const bool littleEndian = std::endian::native == std::endian::little;
  if ((setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != littleEndian) {
    value = __builtin_bswap32(value);
  }
  return value;
}

const xcb_visualtype_t* rootVisual(const xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == screen->root_visual) return visuals.data;
    }
  }
  return nullptr;
}

std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // An empty mask would make the division below one by zero.
  if (mask == 0) return 0;
  const auto value = (pixel & mask) >> std::countr_zero(mask);
  const auto most = mask >> std::countr_zero(mask);
  // Scales a channel of another width to 8 bits: with a 10-bit mask, 512 becomes 512 * 255 / 1023
  // = 127. For 8 bits the value stays as it is.
  return static_cast<std::uint8_t>(value * 255 / most);
}

}  // namespace

std::optional<IconImage> hintsIcon(xcb_connection_t* c, const xcb_screen_t* screen,
                                   xcb_window_t window) {
  Reply<xcb_get_property_reply_t> hints(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr));
  // All nine 32-bit fields must be there, as fields up to index 7 are read below.
  if (!hints || hints->format != 32 || xcb_get_property_value_length(hints.get()) < 9 * 4) {
    return std::nullopt;
  }
  const auto* fields = static_cast<const std::uint32_t*>(xcb_get_property_value(hints.get()));
  if (!(fields[0] & kIconPixmapHint) || fields[3] == XCB_NONE) return std::nullopt;
  const auto* setup = xcb_get_setup(c);
  const auto icon = readPixmap(c, fields[3]);
  if (!icon) return std::nullopt;
  std::optional<Pixels> mask;
  if ((fields[0] & kIconMaskHint) && fields[7] != XCB_NONE) {
    mask = readPixmap(c, fields[7]);
    // bit() does no bounds check, so a mask must cover the whole icon. One that does not is
    // dropped and the icon becomes opaque.
    if (mask && (mask->depth != 1 || mask->width < icon->width || mask->height < icon->height)) {
      mask.reset();
    }
  }
  const auto* visual = rootVisual(screen);
  // A pixmap carries no visual of its own. The root visual's channel masks are borrowed, which
  // makes sense only at the same depth.
  const bool color = icon->depth == screen->root_depth && visual &&
                     visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && icon->depth >= 24 &&
                     icon->stride >= std::size_t{icon->width} * 4;
  if (!color && icon->depth != 1) return std::nullopt;
  IconImage image{icon->width, icon->height, {}};
  image.rgba.reserve(std::size_t{icon->width} * icon->height * 4);
  for (std::uint32_t y = 0; y < icon->height; ++y) {
    for (std::uint32_t x = 0; x < icon->width; ++x) {
      std::uint8_t r = 0, g = 0, b = 0;
      if (color) {
        const auto pixel = word(*icon, setup, x, y);
        r = channel(pixel, visual->red_mask);
        g = channel(pixel, visual->green_mask);
        b = channel(pixel, visual->blue_mask);
      } else if (!bit(*icon, setup, x, y)) {
        r = g = b = 255;  // a bitmap icon is drawn black on white
      }
      const bool shown = !mask || bit(*mask, setup, x, y);
      image.rgba.insert(image.rgba.end(), {r, g, b, static_cast<std::uint8_t>(shown ? 255 : 0)});
    }
  }
  return image;
}

}  // namespace velloro
