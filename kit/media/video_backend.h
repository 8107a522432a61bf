#pragma once

// One way of compressing HEVC (libx265, or a hardware encoder on one device), behind the
// video encoder. The encoder keeps an ordered list of them and drops one that fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/media/video_image.h"
#include "kit/wire/bytes.h"

namespace velloro {

// Compressed output of one picture: NAL units with 4-byte big-endian lengths, parameter
// sets, AUD and SEI units left out.
struct BackendPacket {
  Bytes data;
  std::int64_t pts = 0;
  bool keyframe = false;
  // Base quantizer the picture was coded with; 0 when the backend cannot tell.
  int qp = 0;
};

// Owned by the encoder's own thread: every call is made there.
class VideoBackend {
 public:
  using PacketSink = std::function<void(BackendPacket)>;

  virtual ~VideoBackend() = default;

  // "libx265", "hevc_vaapi", ...
  virtual std::string name() const = 0;
  // A session for width × height pixels at `bitrate` bits per second; the reason when
  // none can be made. Replaces an open one.
  virtual std::optional<std::string> open(int width, int height, std::int64_t bitrate) = 0;
  virtual void close() = 0;
  // VPS, SPS and PPS of the open session, in that order, without start codes.
  virtual std::vector<Bytes> parameterSets() const = 0;
  // Whether pictures are coded at the quantizer `encode` is given, chosen by the
  // encoder's own rate control; otherwise the backend keeps to the bit rate itself.
  virtual bool takesQuantizers() const { return false; }
  // Encodes one NV12 picture; what comes out goes to `out` before this returns. A
  // forced quantizer (0: the backend decides) is a hint that a backend that does not
  // take quantizers may ignore. The reason when the picture was refused.
  virtual std::optional<std::string> encode(const VideoImage& image, std::int64_t pts,
                                            bool keyframe, int forcedQp, const PacketSink& out) = 0;
  // Takes a new rate for the following pictures in place; false when only a new session
  // can take it.
  virtual bool setBitrate(std::int64_t bitrate) = 0;
};

struct VideoBackendMaker {
  std::string name;
  std::function<std::unique_ptr<VideoBackend>()> make;
};

// libx265 with its worker pool sized to the CPUs this process may run on.
std::unique_ptr<VideoBackend> makeX265Backend();
// The machine's hardware encoders in the order they are tried: VAAPI on each DRM render
// node, then NVENC, then Quick Sync.
std::vector<VideoBackendMaker> hardwareBackends();
// What "auto" uses: the hardware encoders, then libx265; "software" uses libx265 alone.
std::vector<VideoBackendMaker> backendOrder(bool hardware);

// The CPUs this process may run on (its affinity mask), at least 1.
int usableCpuCount();

}  // namespace velloro
