/*
 * Screen images are copied on the capture thread into slots and coded one at a time on the
 * encoder's own thread, which passes the results to the handlers. encodeFrame() puts a slot in
 * waiting_ and wakes run(), which gives it to code(); that gets a session from ensureSession() and
 * moves to the next backend when an unproven one fails. The coded slot stays as last_, the
 * reference for measuring the next image, until a newer one replaces it. slotsLock_ guards this
 * hand-over and lock_ the wanted bitrate and keyframe; they are never held together, and neither
 * is held while a backend codes.
 */
#include "kit/media/video_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kit/media/annex_b.h"
#include "kit/media/codec_library.h"

namespace velloro {
namespace {

constexpr std::size_t kMaxSlots = 3;  // one being coded, one waiting, one being filled

}  // namespace

VideoEncoder::VideoEncoder(std::int64_t bitrate, VideoEncoderOptions options)
    : options_(std::move(options)),
      wantedBitrate_(bitrate),
      remaining_(options_.backends),
      rate_(bitrate) {
  // Started in the body, once all members are constructed, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

// stopping_ is set under slotsLock_ so that run() cannot miss it between testing its condition and
// going to sleep. The join comes before closeSession() because the backend belongs to the encoder
// thread while that runs. A picture being coded is finished first; one still waiting then is not
// coded.
VideoEncoder::~VideoEncoder() {
  {
    std::lock_guard guard(slotsLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  closeSession();
}

std::int64_t VideoEncoder::wantedBitrate() const {
  std::lock_guard guard(lock_);
  return wantedBitrate_;
}

void VideoEncoder::setWantedBitrate(std::int64_t bitsPerSecond) {
  std::lock_guard guard(lock_);
  wantedBitrate_ = bitsPerSecond;
}

void VideoEncoder::requestKeyframe() {
  std::lock_guard guard(lock_);
  keyframeWanted_ = true;
}

bool VideoEncoder::hasSession() const {
  std::lock_guard guard(slotsLock_);
  // The name stands in for backend_, which belongs to the encoder thread and is not guarded by
  // this lock.
  return !sessionName_.empty();
}
int VideoEncoder::width() const {
  std::lock_guard guard(slotsLock_);
  return sessionWidth_;
}
int VideoEncoder::height() const {
  std::lock_guard guard(slotsLock_);
  return sessionHeight_;
}
std::int64_t VideoEncoder::appliedBitrate() const {
  std::lock_guard guard(slotsLock_);
  return appliedBitrate_;
}
std::string VideoEncoder::codecName() const {
  std::lock_guard guard(slotsLock_);
  return sessionName_;
}

// busyUntil is early by the time a hand-over takes: with pictures averaging 12 ms and hand-overs 3
// ms, it lies 9 ms after coding began. Until a first picture has been timed, codingTime_ is 0 and
// the estimate is no later than the start.
EncoderReadiness VideoEncoder::readiness() const {
  std::lock_guard guard(slotsLock_);
  EncoderReadiness state;
  state.imageWaiting = waiting_ != nullptr;
  // The next image is to be handed over, measured, when this one is done.
  if (coding_) state.busyUntil = codingSince_ + codingTime_ - submitTime_;
  return state;
}

std::optional<VideoError> VideoEncoder::encodeFrame(const VideoImage& image,
                                                    std::int64_t ptsMicros) {
  // Refused before the keyframe request is taken below, so a bad image does not use it up.
  if (!image.y || !image.uv || image.width <= 0 || image.height <= 0) {
    return VideoError::encoder(-EINVAL);
  }
  const auto started = std::chrono::steady_clock::now();
  bool keyframe = false;
  {
    std::lock_guard guard(lock_);
    // Taken and cleared in one step under the lock; from here the request travels with the slot,
    // and one made later goes to the next image.
    keyframe = keyframeWanted_;
    keyframeWanted_ = false;
  }
  std::shared_ptr<Slot> slot;
  std::shared_ptr<const Slot> before;
  {
    std::lock_guard guard(slotsLock_);
    if (!free_.empty()) {
      slot = std::move(free_.back());
      free_.pop_back();
    }
    // The image being coded now will be last_ by the time this one is coded, so it is the better
    // guess. The shared pointer keeps its pixels alive even if run() lets go of the slot
    // meanwhile.
    before = codingSlot_ ? codingSlot_ : last_;
  }
  if (!slot) slot = std::make_shared<Slot>();
  slot->width = image.width;
  slot->height = image.height;
  slot->y.resize(static_cast<std::size_t>(image.width) * image.height);
  slot->uv.resize(static_cast<std::size_t>((image.width + 1) / 2 * 2) * ((image.height + 1) / 2));
  for (int row = 0; row < image.height; ++row) {
    // Rows are copied one by one because the source stride may be wider than the picture; the
    // slot's luma is packed, with the width as its stride.
    std::memcpy(slot->y.data() + static_cast<std::size_t>(row) * image.width,
                image.y + static_cast<std::ptrdiff_t>(row) * image.yStride,
                static_cast<std::size_t>(image.width));
  }
  const int uvRow = (image.width + 1) / 2 * 2;
  for (int row = 0; row < (image.height + 1) / 2; ++row) {
    std::memcpy(slot->uv.data() + static_cast<std::size_t>(row) * uvRow,
                image.uv + static_cast<std::ptrdiff_t>(row) * image.uvStride,
                static_cast<std::size_t>(uvRow));
  }
  slot->pts = ptsMicros;
  slot->keyframe = keyframe;
  // Counted up before use, so the first image is 1 and 0 stays free to mean "no image".
  slot->serial = ++serials_;
  // A reused slot still carries the measure of its former image.
  slot->measure.reset();
  // Measured here, the picture is known before the encoder is free; measured there, the
  // encoder's workers would wait for it.
  if (measuresAhead_.load(std::memory_order_relaxed)) {
    const VideoImage previous = before ? before->view() : VideoImage{};
    slot->measure = RateController::measure(slot->view(), before ? &previous : nullptr);
    slot->measuredAgainst = before ? before->serial : 0;
  }
  before.reset();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  {
    std::lock_guard guard(slotsLock_);
    // The first time is taken as it is, later ones count for an eighth: an average of 800 µs and a
    // new 1600 µs give (5600 + 1600) / 8 = 900 µs.
    submitTime_ = submitTime_.count() == 0 ? took : (submitTime_ * 7 + took) / 8;
    if (waiting_) {
      // The newer image replaces the waiting one, which was never coded: nothing refers
      // to it, but a keyframe it was to become is still owed.
      slot->keyframe = slot->keyframe || waiting_->keyframe;
      free_.push_back(std::move(waiting_));
    }
    waiting_ = std::move(slot);
  }
  wake_.notify_all();
  return std::nullopt;
}

// run() looks at drop_ only between pictures, so one being coded is finished first. The wait ends
// when run() has reset drop_, which it does after the session is closed.
void VideoEncoder::invalidate() {
  std::unique_lock guard(slotsLock_);
  if (waiting_) free_.push_back(std::move(waiting_));
  drop_ = Drop::session;
  wake_.notify_all();
  idle_.wait(guard, [&] { return drop_ == Drop::none && !coding_ && !waiting_; });
}

void VideoEncoder::standBy() {
  std::unique_lock guard(slotsLock_);
  if (waiting_) free_.push_back(std::move(waiting_));
  drop_ = Drop::standBy;
  wake_.notify_all();
  idle_.wait(guard, [&] { return drop_ == Drop::none && !coding_ && !waiting_; });
}

// A refresh of the last picture counts as coding too, but one that is still only due is not waited
// for.
void VideoEncoder::drain() {
  std::unique_lock guard(slotsLock_);
  idle_.wait(guard, [&] { return !coding_ && !waiting_; });
}

void VideoEncoder::run() {
  using Clock = std::chrono::steady_clock;
  // Held through the loop and released only around slow work, handlers and calls that take a lock
  // themselves.
  std::unique_lock guard(slotsLock_);
  for (;;) {
    // Without a deadline the thread sleeps until it is woken. Standing by and refreshing exclude
    // each other, as a drop also gives up last_.
    std::optional<Clock::time_point> deadline;
    if (standingBy_) {
      deadline = standBySince_ + options_.standByLife;
    } else if (last_ && !refreshed_ && options_.refreshQp > 0) {
      deadline = lastCodedAt_ + options_.refreshDelay;
    }
    auto ready = [&] { return stopping_ || waiting_ || drop_ != Drop::none; };
    if (deadline) {
      wake_.wait_until(guard, *deadline, ready);
    } else {
      wake_.wait(guard, ready);
    }
    if (stopping_) break;

    if (drop_ != Drop::none) {
      const Drop drop = drop_;
      // The next image then has nothing to be compared with, and its measure must be against
      // serial 0 to be used.
      if (last_) free_.push_back(std::move(last_));
      // Buffers sized for the old stream are given back too.
      free_.clear();
      // closeSession() locks slotsLock_ itself, and the mutex is not recursive: calling it with
      // the lock held would deadlock.
      guard.unlock();
      if (drop == Drop::session) {
        closeSession();
        standingBy_ = false;
      } else if (backend_) {
        standingBy_ = true;
        standBySince_ = Clock::now();
        requestKeyframe();
      }
      returnMemory();
      guard.lock();
      // Reset only now, under the lock, so that invalidate() and standBy() return after the work
      // is done and not before.
      drop_ = Drop::none;
      idle_.notify_all();
      continue;
    }

    if (waiting_) {
      // Emptying waiting_ makes room for the next image while this one is coded; onReady announces
      // that below, unlocked because the handler may call readiness().
      std::shared_ptr<Slot> slot = std::move(waiting_);
      coding_ = true;
      codingSlot_ = slot;
      codingSince_ = Clock::now();
      guard.unlock();
      standingBy_ = false;
      if (onReady) onReady();
      code(*slot, 0);
      lastCodedAt_ = Clock::now();
      // A lower quantizer is finer: with refreshQp at 26, a picture coded at 24 needs no refresh
      // and one coded at 34 gets one.
      refreshed_ = lastQp_ <= options_.refreshQp;
      guard.lock();
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(lastCodedAt_ - codingSince_);
      codingTime_ = codingTime_.count() == 0 ? took : (codingTime_ * 7 + took) / 8;
      coding_ = false;
      codingSlot_.reset();
      // When the pool is full the old last_ is freed by the assignment below instead.
      if (last_ && free_.size() < kMaxSlots) free_.push_back(std::move(last_));
      last_ = std::move(slot);
      idle_.notify_all();
      continue;
    }

    // Only a passed deadline leads here, with nothing waiting, dropped or stopping.
    const auto now = Clock::now();
    if (standingBy_ && now >= standBySince_ + options_.standByLife) {
      guard.unlock();
      closeSession();
      standingBy_ = false;
      returnMemory();
      guard.lock();
    } else if (!standingBy_ && last_ && !refreshed_ && options_.refreshQp > 0 &&
               now >= lastCodedAt_ + options_.refreshDelay) {
      // The screen went still: code its last image once more, finely, in case the rate
      // control left it blurred (a small change after a busy spell).
      coding_ = true;
      codingSince_ = now;
      guard.unlock();
      // Stays valid without the lock, since only this thread replaces last_.
      Slot& slot = *last_;
      // As fine as the link carries in a tenth of a second: at a low rate a fine picture
      // would hold the link for seconds.
      int qp = options_.refreshQp;
      if (backend_ && backend_->takesQuantizers()) {
        qp = rate_.affordableQp(qp, RateController::detailOf(slot.view()));
      }
      // Coding again pays only when it is finer: if the link affords 33 and the picture was coded
      // at 30, it is left alone.
      if (qp < lastQp_) {
        // One microsecond later, so the second coding does not share the first one's timestamp.
        slot.pts += 1;
        // The slot may still hold the request it was first coded with; kept, it would make the
        // refresh a full keyframe.
        slot.keyframe = false;
        code(slot, qp);
      }
      // Set even when nothing was coded, or the deadline, already past, would make the loop spin.
      refreshed_ = true;
      guard.lock();
      coding_ = false;
      idle_.notify_all();
    }
  }
}

// True when a session of this size is open, reusing the live one if it fits. The backend in use is
// always the front of remaining_, which code() relies on when it gives one up.
bool VideoEncoder::ensureSession(int width, int height, std::int64_t bitrate) {
  if (backend_ && sessionWidth_ == width && sessionHeight_ == height) return true;
  closeSession();
  while (!remaining_.empty()) {
    VideoBackendMaker& maker = remaining_.front();
    std::unique_ptr<VideoBackend> backend = maker.make ? maker.make() : nullptr;
    std::optional<std::string> error =
        backend ? backend->open(width, height, bitrate)
                : std::optional<std::string>(codecLibraryError().empty()
                                                 ? "not available"
                                                 : "no codecs: " + codecLibraryError());
    if (!error) {
      backend_ = std::move(backend);
      backendName_ = maker.name;
      measuresAhead_ = backend_->takesQuantizers();
      // Each new session has to deliver a picture again before its failures are forgiven.
      proven_ = false;
      {
        std::lock_guard guard(slotsLock_);
        sessionName_ = backend_->name();
        sessionWidth_ = width;
        sessionHeight_ = height;
        appliedBitrate_ = bitrate;
      }
      if (onSession) onSession(backend_->name(), width, height);
      return true;
    }
    // The last way left is kept: it may take another size.
    if (remaining_.size() == 1) return false;
    // Copied first, because maker refers into remaining_ and the erase below invalidates it.
    const std::string name = maker.name;
    remaining_.erase(remaining_.begin());
    if (onBackendFailed) onBackendFailed(name, *error);
  }
  return false;
}

// Must be called without slotsLock_, and only on the encoder thread or after it has ended. Does no
// harm without a session.
void VideoEncoder::closeSession() {
  if (backend_) backend_->close();
  backend_.reset();
  measuresAhead_ = false;
  std::lock_guard guard(slotsLock_);
  sessionName_.clear();
  sessionWidth_ = 0;
  sessionHeight_ = 0;
}

void VideoEncoder::returnMemory() {
#if defined(__GLIBC__)
  // Asks glibc to hand freed heap pages back to the system, which it may otherwise keep for reuse.
  malloc_trim(0);
#endif
}

void VideoEncoder::code(Slot& slot, int forcedQp) {
  // Read once, so a change made meanwhile waits for the next picture.
  const std::int64_t bitrate = wantedBitrate();
  // Must be asked before ensureSession() changes the answer: the first picture of a new session
  // has nothing to refer to and has to be a keyframe.
  const bool hadSession = backend_ && sessionWidth_ == slot.width && sessionHeight_ == slot.height;
  if (!ensureSession(slot.width, slot.height, bitrate)) return;
  bool keyframe = slot.keyframe || !hadSession;
  if (bitrate != appliedBitrate()) {
    // A backend that cannot change its rate while running is closed and opened again at the new
    // one, at the cost of a keyframe.
    if (!backend_->setBitrate(bitrate)) {
      closeSession();
      if (!ensureSession(slot.width, slot.height, bitrate)) return;
      keyframe = true;
    }
    std::lock_guard guard(slotsLock_);
    appliedBitrate_ = bitrate;
  }
  rate_.setBitrate(bitrate);
  rate_.setPictureSize(slot.width * slot.height);
  std::size_t bits = 0;
  bool codedKeyframe = keyframe;
  // Holds this call's locals by reference, so it must not be called after code() returns.
  const VideoBackend::PacketSink sink = [&](BackendPacket packet) {
    proven_ = true;
    lastQp_ = packet.qp;
    // Counted before the data is moved out below. A keyframe's parameter sets are added, as they
    // are sent with it.
    bits += packet.data.size() * 8;
    codedKeyframe = packet.keyframe;
    EncodedFrame encoded;
    encoded.frame.isKeyframe = packet.keyframe;
    encoded.frame.ptsMicros = packet.pts;
    encoded.frame.data = std::move(packet.data);
    if (packet.keyframe) {
      encoded.format = VideoFormat{4, backend_->parameterSets()};
      for (const Bytes& set : encoded.format->parameterSets) bits += set.size() * 8;
    }
    if (onFrame) onFrame(std::move(encoded));
  };
  for (;;) {
    int qp = forcedQp;
    PictureMeasure picture;
    // Asked anew on each round, since a retry may run on another backend.
    const bool rated = backend_->takesQuantizers();
    if (rated) {
      // A refresh codes last_ itself; compared with itself it would show no change at all, so its
      // full detail is taken as the change.
      const bool comparable = last_ && last_.get() != &slot;
      const VideoImage before = comparable ? last_->view() : VideoImage{};
      if (forcedQp == 0) {
        const std::uint64_t against = comparable ? last_->serial : 0;
        // The early measure holds only if its reference was the last one coded. Say image 7 is
        // measured against 5 while 6 still waits, and 6 is coded before 7 is queued: last_ is then
        // 6, so 7 is measured again.
        picture = slot.measure && slot.measuredAgainst == against
                      ? *slot.measure
                      : RateController::measure(slot.view(), comparable ? &before : nullptr);
        qp = rate_.choose(slot.pts, keyframe, picture);
      } else {
        picture.detail = RateController::detailOf(slot.view());
        picture.change =
            comparable ? RateController::changeBetween(slot.view(), before) : picture.detail;
      }
    }
    const std::optional<std::string> error =
        backend_->encode(slot.view(), slot.pts, keyframe, qp, sink);
    if (!error) {
      // Without bits nothing was delivered and there is nothing to learn from. The last argument
      // tells whether the rate control chose the quantizer itself.
      if (rated && bits > 0) rate_.coded(slot.pts, codedKeyframe, qp, picture, bits, forcedQp == 0);
      return;
    }
    // A way that has worked drops one refused picture (the phone asks for a keyframe);
    // one that fails on its first pictures is given up for the next.
    if (proven_ || remaining_.size() <= 1) return;
    const std::string name = backendName_;
    closeSession();
    remaining_.erase(remaining_.begin());
    if (onBackendFailed) onBackendFailed(name, *error);
    if (!ensureSession(slot.width, slot.height, bitrate)) return;
    // The same picture is tried again on the next backend, whose new session knows no earlier one.
    keyframe = true;
  }
}

std::optional<VideoFormat> VideoEncoder::fromFormatDescription(BytesView annexB) {
  std::vector<Bytes> sets = parameterSetsOf(annexB);
  if (sets.empty()) return std::nullopt;
  return VideoFormat{4, std::move(sets)};
}

}  // namespace velloro
