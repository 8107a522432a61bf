// Screen capture from the X server: MIT-SHM GetImage of one monitor's rectangle,
// DAMAGE so that only changes produce images, the XFIXES cursor drawn in, and
// libyuv for scaling and the conversion to NV12. A server without one of these
// extensions is still captured: images in plain GetImage replies, changes found by
// comparing the screen at most once per kMinFrameInterval, no pointer drawn in.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/capture/capture_source.h"
#include "host/capture/frame_pacer.h"
#include "host/platform/log.h"
#include "host/platform/owner_thread.h"
#include "host/platform/x11/connection.h"
#include "host/platform/x11/monitors.h"

namespace velloro {
namespace {

using x11::take;

struct Rect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool intersects(const Rect& o) const {
    return width > 0 && height > 0 && o.width > 0 && o.height > 0 && x < o.x + o.width &&
           o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
};

// Rows [top, bottom) of the display.
struct Rows {
  std::int64_t top = 0, bottom = 0;
  bool empty() const { return bottom <= top; }
  void add(std::int64_t from, std::int64_t count) {
    if (count <= 0) return;
    if (empty()) {
      top = from;
      bottom = from + count;
    } else {
      top = std::min(top, from);
      bottom = std::max(bottom, from + count);
    }
  }
  Rows clamped(std::int64_t height) const {
    Rows rows{std::max<std::int64_t>(top, 0), std::min(bottom, height)};
    return rows.empty() ? Rows{} : rows;
  }
};

constexpr auto kPointerPollInterval = std::chrono::microseconds(16'667);
// This often at most an image is read and converted whole, whatever the damage said: a
// change the server did not report is not kept from the phone for long.
constexpr auto kWholeEvery = std::chrono::seconds(2);
constexpr unsigned kLayoutPolls = 60;

// Owned by the capture queue.
class X11CaptureSource final : public CaptureSource {
 public:
  explicit X11CaptureSource(asio::io_context& queue)
      : queue_(queue),
        frameTimer_(queue),
        pollTimer_(queue),
        pacer_(kMinFrameInterval, kPacingSlack) {
    owner_.release();
  }

  ~X11CaptureSource() override {
    stop();
    disconnect();
  }

  Expected<std::vector<CaptureDisplay>, std::string> displays() override {
    owner_.check("X11CaptureSource::displays");
    std::string why;
    if (!connect(why)) return unexpected(why);
    return x11::readMonitors(connection_, screen_);
  }

  std::optional<std::string> start(const CaptureDisplay& display, CaptureSize size,
                                   ImageHandler onImage, StopHandler onStop) override {
    owner_.check("X11CaptureSource::start");
    stop();
    std::string why;
    if (!connect(why)) return why;
    if (!pixelsAreBgrx()) return std::string("the screen's pixel format is not 32-bit RGB");
    if (size.width <= 0 || size.height <= 0 || display.width <= 0 || display.height <= 0) {
      return std::string("the display has no size");
    }
    display_ = display;
    size_ = size;
    if (auto error = attachSegment()) return error;

    if (damageEvent_ >= 0) {
      damage_ = xcb_generate_id(connection_);
      xcb_damage_create(connection_, damage_, screen_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }
    if (cursorEvent_ >= 0) {
      region_ = xcb_generate_id(connection_);
      xcb_xfixes_create_region(connection_, region_, 0, nullptr);
      xcb_xfixes_select_cursor_input(connection_, screen_->root,
                                     XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
    if (randrEvent_ >= 0) {
      xcb_randr_select_input(
          connection_, screen_->root,
          XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
              XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    }
    xcb_flush(connection_);

    onImage_ = std::move(onImage);
    onStop_ = std::move(onStop);
    running_ = true;
    token_ = std::make_shared<int>(0);
    haveImage_ = false;
    damagedRows_ = {};
    lastDrawn_ = {};
    damagePending_ = true;  // the first image is taken at once
    cursorStale_ = true;
    cursorChanged_ = false;
    layoutChanged_ = false;
    frameArmed_ = false;
    pacer_.reset();
    waitForEvents();
    pollPointer();
    return std::nullopt;
  }

  void stop() override {
    owner_.check("X11CaptureSource::stop");
    if (!running_) return;
    running_ = false;
    token_.reset();
    frameTimer_.cancel();
    pollTimer_.cancel();
    if (descriptor_) descriptor_->cancel();
    frameArmed_ = false;
    onImage_ = nullptr;
    onStop_ = nullptr;
    if (connection_ && !xcb_connection_has_error(connection_)) {
      if (damageEvent_ >= 0) xcb_damage_destroy(connection_, damage_);
      if (cursorEvent_ >= 0) {
        xcb_xfixes_destroy_region(connection_, region_);
        xcb_xfixes_select_cursor_input(connection_, screen_->root, 0);
      }
      if (randrEvent_ >= 0) xcb_randr_select_input(connection_, screen_->root, 0);
      if (usingShm_) xcb_shm_detach(connection_, segment_);
      xcb_aux_sync();
    }
    detachSegment();
    releaseBuffers();
  }

  void consumerReady() override {
    owner_.check("X11CaptureSource::consumerReady");
    if (running_) handleEvents();
  }

 private:
  void xcb_aux_sync() {
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  bool connect(std::string& why) {
    if (connection_ && xcb_connection_has_error(connection_)) disconnect();
    if (connection_) return true;
    auto connection = x11::Connection::open();
    if (!connection.usable()) {
      why = "the X server cannot be reached";
      return false;
    }
    const xcb_screen_t* screen = x11::firstScreen(connection);
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection, &xcb_damage_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!screen) {
      why = "the X server has no screen";
      return false;
    }
    const bool hasShm = shm && shm->present;
    const bool hasDamage = damage && damage->present;
    const bool hasFixes = xfixes && xfixes->present;
    if (hasDamage) {
      free(xcb_damage_query_version_reply(connection, xcb_damage_query_version(connection, 1, 1),
                                          nullptr));
    }
    if (hasFixes) {
      free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0),
                                          nullptr));
    }
    connection_ = std::move(connection);
    screen_ = screen;
    shmPresent_ = hasShm;
    damageEvent_ = hasDamage ? damage->first_event + XCB_DAMAGE_NOTIFY : -1;
    cursorEvent_ = hasFixes ? xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY : -1;
    if (!hasShm)
      logOnce(noShmLogged_,
              "capture: the X server has no MIT-SHM, images come in GetImage replies");
    if (!hasDamage) {
      logOnce(
          noDamageLogged_,
          "capture: the X server has no DAMAGE, the screen is compared for changes at most every " +
              std::to_string(kMinFrameInterval.count() / 1000) + " ms");
    }
    if (!hasFixes)
      logOnce(noFixesLogged_, "capture: the X server has no XFIXES, the pointer is not drawn in");
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    randrEvent_ = randr && randr->present ? randr->first_event : -1;
    descriptor_ = std::make_unique<asio::posix::stream_descriptor>(
        queue_, xcb_get_file_descriptor(connection_));
    return true;
  }

  static void logOnce(bool& logged, const std::string& line) {
    if (logged) return;
    logged = true;
    hostLog(line);
  }

  void disconnect() {
    if (descriptor_) {
      descriptor_->cancel();
      descriptor_->release();  // the connection owns the socket
      descriptor_.reset();
    }
    connection_.close();
    screen_ = nullptr;
  }

  bool pixelsAreBgrx() const {
    if (screen_->root_depth != 24 && screen_->root_depth != 32) return false;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == screen_->root_depth) return it.data->bits_per_pixel == 32;
    }
    return false;
  }

  // Shared memory when the server can reach ours (it cannot from another IPC
  // namespace, for example in a container); otherwise images come in the replies.
  std::optional<std::string> attachSegment() {
    const std::size_t bytes =
        static_cast<std::size_t>(display_.width) * static_cast<std::size_t>(display_.height) * 4;
    std::optional<std::string> unshared;
    if (shmPresent_) unshared = attachShared(bytes);
    if (unshared)
      logOnce(unsharedLogged_, "capture: " + *unshared + ", images come in GetImage replies");
    if (!shmPresent_ || unshared) {
      usingShm_ = false;
      plain_.assign(bytes, 0);
      pixels_ = plain_.data();
    } else {
      usingShm_ = true;
    }
    return std::nullopt;
  }

  std::optional<std::string> attachShared(std::size_t bytes) {
    shmId_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmId_ < 0) return std::string("no shared memory for the image");
    void* address = shmat(shmId_, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shmId_, IPC_RMID, nullptr);
      shmId_ = -1;
      return std::string("no shared memory for the image");
    }
    pixels_ = static_cast<std::uint8_t*>(address);
    segment_ = xcb_generate_id(connection_);
    xcb_generic_error_t* error = xcb_request_check(
        connection_,
        xcb_shm_attach_checked(connection_, segment_, static_cast<std::uint32_t>(shmId_), 0));
    // Once both sides are attached the segment can be marked for removal; it then
    // disappears with the last detach, even if this process dies.
    shmctl(shmId_, IPC_RMID, nullptr);
    if (error) {
      free(error);
      shmdt(pixels_);
      pixels_ = nullptr;
      shmId_ = -1;
      return std::string("the X server cannot share memory with this process");
    }
    return std::nullopt;
  }

  void detachSegment() {
    if (pixels_ && usingShm_) shmdt(pixels_);
    pixels_ = nullptr;
    std::vector<std::uint8_t>().swap(plain_);
    shmId_ = -1;
  }

  // Images of a stopped stream are not kept: the next one may have another size.
  void releaseBuffers() {
    last_.reset();
    pool_.clear();
    std::vector<std::uint8_t>().swap(previous_);
    std::vector<std::uint8_t>().swap(scaled_);
  }

  void fail(CaptureStop stop) {
    StopHandler onStop = std::move(onStop_);
    running_ = false;
    token_.reset();
    frameTimer_.cancel();
    pollTimer_.cancel();
    frameArmed_ = false;
    onImage_ = nullptr;
    detachSegment();
    releaseBuffers();
    disconnect();
    if (onStop) onStop(std::move(stop));
  }

  bool checkConnection() {
    if (!xcb_connection_has_error(connection_)) return true;
    fail({"the connection to the X server was lost", true});
    return false;
  }

  void waitForEvents() {
    std::weak_ptr<int> token = token_;
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [this, token](const std::error_code& ec) {
                              if (token.expired() || ec) return;
                              handleEvents();
                              if (!running_) return;
                              waitForEvents();
                            });
    // The reactor is edge-triggered: bytes that reached the socket after the last read
    // and before this wait was armed raise no readiness of their own. Look once more now.
    asio::post(queue_, [this, token] {
      if (!token.expired() && running_) handleEvents();
    });
  }

  // Handles every event the connection holds, in the socket or already in XCB's queue
  // (where replies waited for elsewhere leave them), then takes an image if one is due.
  // Taking one waits for replies again, which can queue more events: repeat until a
  // pass makes no round trip.
  void handleEvents() {
    for (;;) {
      const unsigned before = roundTrips_;
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const int type = event->response_type & 0x7f;
        if (type == damageEvent_) {
          damagePending_ = true;
        } else if (type == cursorEvent_) {
          cursorStale_ = true;
        } else if (randrEvent_ >= 0 && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                        type == randrEvent_ + XCB_RANDR_NOTIFY)) {
          layoutChanged_ = true;
        }
        free(event);
      }
      if (!checkConnection() || !running_) return;
      if (layoutChanged_) followLayout();
      if (!running_) return;
      schedule();
      if (!running_ || roundTrips_ == before) return;
    }
  }

  // The monitors changed: a display that is gone ends the capture; one that moved or
  // changed size is captured where it is now, scaled into the stream's fixed size.
  void followLayout() {
    layoutChanged_ = false;
    ++roundTrips_;
    const std::vector<CaptureDisplay> monitors = x11::readMonitors(connection_, screen_);
    if (!checkConnection()) return;
    auto found = std::find_if(monitors.begin(), monitors.end(),
                              [&](const CaptureDisplay& d) { return d.id == display_.id; });
    if (found == monitors.end()) {
      fail("the display is no longer connected");
      return;
    }
    if (found->x == display_.x && found->y == display_.y && found->width == display_.width &&
        found->height == display_.height) {
      return;
    }
    if (usingShm_) xcb_shm_detach(connection_, segment_);
    detachSegment();
    display_ = *found;
    if (auto error = attachSegment()) {
      fail(*error);
      return;
    }
    haveImage_ = false;
    damagePending_ = true;
  }

  void pollPointer() {
    if (!running_) return;
    // Monitors made or removed with RandR 1.5 requests send no event; look once a second.
    if (++polls_ % kLayoutPolls == 0) layoutChanged_ = true;
    if (cursorStale_) {
      cursorStale_ = false;
      readCursorImage();
    } else {
      auto pointer = take(xcb_query_pointer_reply(
          connection_, xcb_query_pointer(connection_, screen_->root), nullptr));
      if (pointer && (pointer->root_x != pointerX_ || pointer->root_y != pointerY_)) {
        const Rect before = cursorRect();
        pointerX_ = pointer->root_x;
        pointerY_ = pointer->root_y;
        if (before.intersects(displayRect()) || cursorRect().intersects(displayRect())) {
          cursorChanged_ = true;
        }
      }
    }
    ++roundTrips_;
    if (!running_ || !checkConnection()) return;
    handleEvents();
    if (!running_) return;
    std::weak_ptr<int> token = token_;
    pollTimer_.expires_after(kPointerPollInterval);
    pollTimer_.async_wait([this, token](const std::error_code& ec) {
      if (token.expired() || ec) return;
      pollPointer();
    });
  }

  void readCursorImage() {
    if (cursorEvent_ < 0) return;
    auto image = take(xcb_xfixes_get_cursor_image_reply(
        connection_, xcb_xfixes_get_cursor_image(connection_), nullptr));
    if (!image) return;
    const Rect before = cursorRect();
    pointerX_ = image->x;
    pointerY_ = image->y;
    cursorWidth_ = image->width;
    cursorHeight_ = image->height;
    hotX_ = image->xhot;
    hotY_ = image->yhot;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    cursor_.assign(argb, argb + static_cast<std::size_t>(cursorWidth_) * cursorHeight_);
    if (before.intersects(displayRect()) || cursorRect().intersects(displayRect())) {
      cursorChanged_ = true;
    }
  }

  Rect displayRect() const { return {display_.x, display_.y, display_.width, display_.height}; }
  Rect cursorRect() const {
    return {pointerX_ - hotX_, pointerY_ - hotY_, cursorWidth_, cursorHeight_};
  }

  void schedule() {
    if (!running_ || (!damagePending_ && !cursorChanged_) || frameArmed_) return;
    const auto due = pacer_.due(consumer(), grabCost_);
    if (!due) return;  // the encoder's readiness calls consumerReady
    if (*due <= std::chrono::steady_clock::now()) {
      grab();
      return;
    }
    frameArmed_ = true;
    std::weak_ptr<int> token = token_;
    frameTimer_.expires_at(*due);
    frameTimer_.async_wait([this, token](const std::error_code& ec) {
      if (token.expired() || ec) return;
      frameArmed_ = false;
      handleEvents();
    });
  }

  // Whether the damage collected since the last image touches this display. Without DAMAGE
  // the timer marks the screen as possibly changed, and the comparison after the read tells.
  // The display rows it touches are added to damagedRows_ (all of them when unknown),
  // which keeps them until an image has them.
  bool takeDamage() {
    damagePending_ = false;
    const Rows all{0, display_.height};
    if (damageEvent_ < 0) {
      damagedRows_ = all;
      return true;
    }
    if (cursorEvent_ < 0) {
      xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
      damagedRows_ = all;
      return true;  // without XFIXES there is no region to look at
    }
    xcb_damage_subtract(connection_, damage_, XCB_NONE, region_);
    auto region = take(xcb_xfixes_fetch_region_reply(
        connection_, xcb_xfixes_fetch_region(connection_, region_), nullptr));
    // The damage is gone from the server now; without its region, assume it was ours.
    if (!region || !haveImage_) {
      damagedRows_ = all;
      return true;
    }
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
    for (int i = 0; i < count; ++i) {
      const Rect rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
      if (rect.intersects(displayRect())) damagedRows_.add(rect.y - display_.y, rect.height);
    }
    damagedRows_ = damagedRows_.clamped(display_.height);
    return !damagedRows_.empty();
  }

  void grab() {
    ++roundTrips_;
    const auto started = std::chrono::steady_clock::now();
    const bool damaged = damagePending_ && takeDamage();
    if (!checkConnection()) return;
    if (!damaged && !cursorChanged_) return;
    const bool pointerMoved = std::exchange(cursorChanged_, false);
    const bool hadImage = haveImage_;
    pacer_.taken(started);
    // Now and then the whole display is read and converted, whatever the damage said.
    const bool wholeDue = !hadImage || started >= lastWhole_ + kWholeEvery;
    if (wholeDue) damagedRows_ = {0, display_.height};

    if ((damaged || !haveImage_) && !usingShm_) {
      auto image = take(
          xcb_get_image_reply(connection_,
                              xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                                            static_cast<std::int16_t>(display_.x),
                                            static_cast<std::int16_t>(display_.y),
                                            static_cast<std::uint16_t>(display_.width),
                                            static_cast<std::uint16_t>(display_.height), ~0u),
                              nullptr));
      if (!checkConnection()) return;
      if (!image ||
          static_cast<std::size_t>(xcb_get_image_data_length(image.get())) != plain_.size()) {
        // A failed read must not swallow the change: the timer looks again.
        retryLater();
        return;
      }
      std::copy_n(xcb_get_image_data(image.get()), plain_.size(), plain_.begin());
      haveImage_ = true;
      lastWhole_ = started;
    } else if (damaged || !haveImage_) {
      // A small change is read alone, in whole rows of the display so that the server
      // writes them where they belong. Otherwise all is read: what was drawn since the
      // damage was taken is then in this image too, not in the next.
      Rows rows{0, display_.height};
      if (haveImage_ && damagedRows_.bottom - damagedRows_.top <= display_.height / 2)
        rows = damagedRows_;
      const std::int64_t stride = display_.width * 4;
      auto image = take(xcb_shm_get_image_reply(
          connection_,
          xcb_shm_get_image(connection_, screen_->root, static_cast<std::int16_t>(display_.x),
                            static_cast<std::int16_t>(display_.y + rows.top),
                            static_cast<std::uint16_t>(display_.width),
                            static_cast<std::uint16_t>(rows.bottom - rows.top), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, segment_,
                            static_cast<std::uint32_t>(rows.top * stride)),
          nullptr));
      if (!checkConnection()) return;
      // A display that shrank under us: look again until the caller restarts the stream.
      if (!image) {
        retryLater();
        return;
      }
      haveImage_ = true;
      if (rows.top == 0 && rows.bottom == display_.height) lastWhole_ = started;
    }
    if (damageEvent_ < 0) {
      // Timed: look again after the pacer's interval; an unchanged screen makes no image.
      retryLater();
      const bool same = damaged && unchanged();
      if (same && hadImage && !pointerMoved) return;
    }

    std::shared_ptr<CapturedImage> out = freeImage();
    const int stride = static_cast<int>(display_.width) * 4;
    drawCursor();
    if (size_.width == display_.width && size_.height == display_.height) {
      // A small change (typing) is converted alone into a copy of the last image: the
      // rows read, and those under the pointer now and at the last image.
      Rows rows{0, display_.height};
      if (damageEvent_ >= 0 && cursorEvent_ >= 0 && hadImage && last_ &&
          last_->width == out->width && last_->height == out->height && !wholeDue) {
        rows = damaged ? damagedRows_ : Rows{};
        rows.add(drawn_.y, drawn_.height);
        rows.add(lastDrawn_.top, lastDrawn_.bottom - lastDrawn_.top);
        rows = rows.clamped(display_.height);
        rows.top &= ~std::int64_t{1};  // whole pairs of rows: they share their chroma
        rows.bottom = std::min<std::int64_t>(display_.height, (rows.bottom + 1) & ~std::int64_t{1});
        if (rows.bottom - rows.top > display_.height / 2) rows = {0, display_.height};
      }
      if (rows.top != 0 || rows.bottom != display_.height) {
        std::copy(last_->y.begin(), last_->y.end(), out->y.begin());
        std::copy(last_->uv.begin(), last_->uv.end(), out->uv.begin());
      }
      if (!rows.empty()) {
        libyuv::ARGBToNV12(pixels_ + rows.top * stride, stride,
                           out->y.data() + rows.top * out->width, out->width,
                           out->uv.data() + rows.top / 2 * out->width, out->width, out->width,
                           static_cast<int>(rows.bottom - rows.top));
      }
      lastDrawn_ = {drawn_.y, drawn_.y + drawn_.height};
      last_ = out;
    } else {
      last_.reset();
      scaled_.resize(static_cast<std::size_t>(size_.width) *
                     static_cast<std::size_t>(size_.height) * 4);
      libyuv::ARGBScale(pixels_, stride, static_cast<int>(display_.width),
                        static_cast<int>(display_.height), scaled_.data(),
                        static_cast<int>(size_.width) * 4, static_cast<int>(size_.width),
                        static_cast<int>(size_.height), libyuv::kFilterBilinear);
      libyuv::ARGBToNV12(scaled_.data(), static_cast<int>(size_.width) * 4, out->y.data(),
                         out->width, out->uv.data(), out->width, out->width, out->height);
    }
    undrawCursor();
    damagedRows_ = {};
    const auto took = std::chrono::steady_clock::now() - started;
    grabCost_ = grabCost_.count() == 0 ? took : (grabCost_ * 7 + took) / 8;
    if (onImage_) onImage_(std::move(out));
  }

  // Whether the display's pixels are those of the last look; keeps them for the next one.
  bool unchanged() {
    const std::size_t bytes =
        static_cast<std::size_t>(display_.width) * static_cast<std::size_t>(display_.height) * 4;
    const bool same =
        previous_.size() == bytes && std::memcmp(previous_.data(), pixels_, bytes) == 0;
    if (!same) previous_.assign(pixels_, pixels_ + bytes);
    return same;
  }

  void retryLater() {
    damagePending_ = true;
    if (frameArmed_) return;
    frameArmed_ = true;
    std::weak_ptr<int> token = token_;
    frameTimer_.expires_after(kMinFrameInterval);
    frameTimer_.async_wait([this, token](const std::error_code& ec) {
      if (token.expired() || ec) return;
      frameArmed_ = false;
      handleEvents();
    });
  }

  std::shared_ptr<CapturedImage> freeImage() {
    return pool_.freeImage(static_cast<int>(size_.width), static_cast<int>(size_.height));
  }

  // Blends the premultiplied cursor onto the captured pixels, keeping what it
  // covers so the clean image can be restored after the conversion.
  void drawCursor() {
    drawn_ = {};
    const Rect cursor = cursorRect();
    if (cursor_.empty() || !cursor.intersects(displayRect())) return;
    const std::int64_t left = std::max(cursor.x, display_.x);
    const std::int64_t top = std::max(cursor.y, display_.y);
    const std::int64_t right = std::min(cursor.x + cursor.width, display_.x + display_.width);
    const std::int64_t bottom = std::min(cursor.y + cursor.height, display_.y + display_.height);
    drawn_ = {left - display_.x, top - display_.y, right - left, bottom - top};
    under_.resize(static_cast<std::size_t>(drawn_.width * drawn_.height));
    auto* screen = reinterpret_cast<std::uint32_t*>(pixels_);
    for (std::int64_t row = 0; row < drawn_.height; ++row) {
      std::uint32_t* dst = screen + (drawn_.y + row) * display_.width + drawn_.x;
      const std::uint32_t* src =
          cursor_.data() + (top - cursor.y + row) * cursorWidth_ + (left - cursor.x);
      std::copy(dst, dst + drawn_.width, under_.begin() + row * drawn_.width);
      for (std::int64_t col = 0; col < drawn_.width; ++col) {
        const std::uint32_t s = src[col];
        const std::uint32_t alpha = s >> 24;
        if (alpha == 0) continue;
        const std::uint32_t d = dst[col];
        std::uint32_t out = 0xff000000u;
        for (int shift = 0; shift < 24; shift += 8) {
          const std::uint32_t sc = (s >> shift) & 0xff;
          const std::uint32_t dc = (d >> shift) & 0xff;
          const std::uint32_t c =
              std::min<std::uint32_t>(255, sc + (dc * (255 - alpha) + 127) / 255);
          out |= c << shift;
        }
        dst[col] = out;
      }
    }
  }

  void undrawCursor() {
    auto* screen = reinterpret_cast<std::uint32_t*>(pixels_);
    for (std::int64_t row = 0; row < drawn_.height; ++row) {
      std::copy(under_.begin() + row * drawn_.width, under_.begin() + (row + 1) * drawn_.width,
                screen + (drawn_.y + row) * display_.width + drawn_.x);
    }
    drawn_ = {};
  }

  asio::io_context& queue_;
  x11::Connection connection_;
  const xcb_screen_t* screen_ = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
  int damageEvent_ = -1;
  int cursorEvent_ = -1;
  int randrEvent_ = -1;
  bool layoutChanged_ = false;
  unsigned polls_ = 0;

  bool running_ = false;
  std::shared_ptr<int> token_;  // handlers of an earlier capture see it expired
  CaptureDisplay display_;
  CaptureSize size_;
  ImageHandler onImage_;
  StopHandler onStop_;

  int shmId_ = -1;
  std::uint8_t* pixels_ = nullptr;
  bool usingShm_ = true;
  std::vector<std::uint8_t> plain_;
  xcb_shm_seg_t segment_ = 0;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  bool haveImage_ = false;
  bool damagePending_ = false;

  std::vector<std::uint32_t> cursor_;
  std::int64_t cursorWidth_ = 0, cursorHeight_ = 0, hotX_ = 0, hotY_ = 0;
  std::int64_t pointerX_ = -1, pointerY_ = -1;
  bool cursorStale_ = false;
  bool cursorChanged_ = false;
  Rect drawn_;
  std::vector<std::uint32_t> under_;
  // The last full-size image and the rows its pointer covered, for converting a small
  // change alone.
  std::shared_ptr<const CapturedImage> last_;
  Rows lastDrawn_;
  Rows damagedRows_;
  std::chrono::steady_clock::time_point lastWhole_;

  asio::steady_timer frameTimer_;
  asio::steady_timer pollTimer_;
  bool frameArmed_ = false;
  FramePacer pacer_;
  std::chrono::steady_clock::duration grabCost_{0};
  unsigned roundTrips_ = 0;  // replies waited for; each may leave events in XCB's queue
  CapturedImagePool pool_;
  std::vector<std::uint8_t> scaled_;
  std::vector<std::uint8_t> previous_;  // the last look's pixels, when there is no DAMAGE
  bool shmPresent_ = false;
  bool noShmLogged_ = false;
  bool unsharedLogged_ = false;
  bool noDamageLogged_ = false;
  bool noFixesLogged_ = false;
  OwnerThread owner_;
};

}  // namespace

std::unique_ptr<CaptureSource> CaptureSource::create(asio::io_context& queue) {
  return std::make_unique<X11CaptureSource>(queue);
}

}  // namespace velloro
