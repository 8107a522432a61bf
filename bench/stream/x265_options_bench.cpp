// libx265 options against latency and CPU: slices per picture, frame threads, the largest
// block size (CTU) and the rate-control mode that carries our quantizers, with the settings the
// host codes with otherwise (configureX265), on 1920x1080 content arriving 60 times a second
// at a fixed quantizer (so that every option codes the same quality).
//
//   velloro_x265_options_bench [--frames N] [--content KIND] [--try "name=value ..."]...
//                                              (run it under taskset to confine the CPUs)
//
// Each --try codes with the host's settings and those libx265 settings over them (names as
// x265_param_parse takes them); with any, only the host's settings and the tries run.
//
// Latency: from handing a picture to libx265 to getting that picture's bits back. CPU: the
// process's own time per picture.

#include <sched.h>
#include <sys/resource.h>
#include <x265.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kit/media/rate_controller.h"
#include "kit/media/x265_settings.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double lumaPsnr(const std::vector<std::uint8_t>& source, const std::uint8_t* coded, int stride) {
  std::uint64_t squares = 0;
  for (int y = 0; y < kHeight; ++y) {
    const std::uint8_t* a = source.data() + static_cast<std::size_t>(y) * kWidth;
    const std::uint8_t* b = coded + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < kWidth; ++x) {
      const int d = a[x] - b[x];
      squares += static_cast<std::uint64_t>(d * d);
    }
  }
  const double mse = static_cast<double>(squares) / (static_cast<double>(kWidth) * kHeight);
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.99;
}

// "scroll": a texture moving 6 px a picture; "grain": a grainy one at a new place each
// picture, beyond any motion search; "typing": the texture standing still while one
// letter-sized block changes, at a new place each picture; "plasma": moving waves in which
// every pixel changes every picture.
enum class Kind { scroll, grain, typing, plasma };
struct Content {
  Kind kind;
  bool grain;
  std::vector<std::uint8_t> texture =
      std::vector<std::uint8_t>(static_cast<std::size_t>(2 * kWidth) * kHeight);
  // The stream benchmark's plasma: three moving waves summed into an index of a turning
  // palette, in colour (BT.601, video range, as the capture converts).
  std::vector<int> waveX = std::vector<int>(kWidth + 1024),
                   waveY = std::vector<int>(kHeight + 1024),
                   waveD = std::vector<int>(kWidth + kHeight + 1024);
  std::uint8_t paletteY[256] = {}, paletteU[256] = {}, paletteV[256] = {};
  explicit Content(Kind what) : kind(what), grain(what == Kind::grain) {
    for (std::size_t i = 0; i < waveX.size(); ++i)
      waveX[i] = static_cast<int>(64 + 63 * std::sin(static_cast<double>(i) * 0.011));
    for (std::size_t i = 0; i < waveY.size(); ++i)
      waveY[i] = static_cast<int>(64 + 63 * std::sin(static_cast<double>(i) * 0.017));
    for (std::size_t i = 0; i < waveD.size(); ++i)
      waveD[i] = static_cast<int>(64 + 63 * std::sin(static_cast<double>(i) * 0.007));
    for (int i = 0; i < 256; ++i) {
      const double a = i * 2 * M_PI / 256;
      const double r = 128 + 110 * std::sin(a), g = 128 + 110 * std::sin(a + 2.1),
                   b = 128 + 110 * std::sin(a + 4.2);
      paletteY[i] = static_cast<std::uint8_t>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
      paletteU[i] = static_cast<std::uint8_t>(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
      paletteV[i] = static_cast<std::uint8_t>(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
    }
    std::uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < 2 * kWidth; ++x) {
        double v = 128 + 60 * std::sin(x * 0.004 + y * 0.002) + 40 * std::sin(y * 0.006);
        if ((x / 240 + y / 120) % 3 == 0 && ((x * 7 + y * 13) % 11) < 3) v = 20;
        if (grain) {
          seed = seed * 1103515245 + 12345;
          v += (seed >> 16) % 48;
        }
        texture[static_cast<std::size_t>(y) * 2 * kWidth + x] =
            static_cast<std::uint8_t>(std::min(255.0, v));
      }
    }
  }
  int plasmaAt(int t, int x, int y) const {
    return (waveX[static_cast<std::size_t>(x + (t * 3) % 1024)] +
            waveY[static_cast<std::size_t>(y + t)] + 7 * t +
            waveD[static_cast<std::size_t>(x + y + t)]) &
           255;
  }
  // Table lookups: the drawing's own CPU counts with libx265's.
  void draw(int frame, std::uint8_t* luma, std::uint8_t* u, std::uint8_t* v) const {
    if (kind == Kind::plasma) {
      const int t = frame % 1024;
      for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = luma + static_cast<std::size_t>(y) * kWidth;
        for (int x = 0; x < kWidth; ++x) row[x] = paletteY[plasmaAt(t, x, y)];
      }
      for (int y = 0; y < kHeight / 2; ++y) {
        for (int x = 0; x < kWidth / 2; ++x) {
          const int index = plasmaAt(t, 2 * x, 2 * y);
          u[static_cast<std::size_t>(y) * kWidth / 2 + x] = paletteU[index];
          v[static_cast<std::size_t>(y) * kWidth / 2 + x] = paletteV[index];
        }
      }
      return;
    }
    const int offset = kind == Kind::typing ? 0
                       : grain              ? (frame * 787) % kWidth
                                            : (frame * 6) % kWidth;
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(luma + static_cast<std::size_t>(y) * kWidth,
                  &texture[static_cast<std::size_t>(y) * 2 * kWidth + offset], kWidth);
    if (kind == Kind::typing) {
      const int left = 200 + (frame * 12) % 1200, top = 300 + (frame / 100) * 24 % 600;
      for (int y = top; y < top + 16; ++y)
        std::memset(luma + static_cast<std::size_t>(y) * kWidth + left, frame % 2 ? 20 : 235, 10);
    }
  }
};

// One way to code: 0 for the CTU and the mode keeps the host's own.
struct Option {
  int slices = 1;
  int frameThreads = 1;
  int ctu = 0;
  int mode = 0;               // X265_RC_ABR (the host's quantizers forced over it) or X265_RC_CQP
  int lookaheadThreads = -1;  // -1: the host's
  int wavefront = -1;
  int pme = 0, pmode = 0;     // motion estimation and mode analysis spread over the workers
  std::string settings = {};  // "name=value ..." for x265_param_parse
};

void run(const Content& content, int qp, const Option& option, int frames) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof(cpus), &cpus);
  const std::string pools = std::to_string(CPU_COUNT(&cpus));
  x265_param* param = x265_param_alloc();
  if (auto refused = velloro::configureX265(param, kWidth, kHeight, 12'000'000, pools.c_str())) {
    std::printf("libx265: %s\n", refused->c_str());
    std::exit(1);
  }
  param->frameNumThreads = option.frameThreads;
  param->maxSlices = static_cast<unsigned>(option.slices);
  if (option.ctu) param->maxCUSize = static_cast<std::uint32_t>(option.ctu);
  if (option.mode) param->rc.rateControlMode = option.mode;
  if (option.lookaheadThreads >= 0) param->lookaheadThreads = option.lookaheadThreads;
  if (option.wavefront >= 0) param->bEnableWavefront = option.wavefront;
  param->bDistributeMotionEstimation = option.pme;
  param->bDistributeModeAnalysis = option.pmode;
  std::string settings = option.settings;
  for (char *save = nullptr, *item = strtok_r(settings.data(), " ", &save); item;
       item = strtok_r(nullptr, " ", &save)) {
    char* value = std::strchr(item, '=');
    if (value) *value++ = 0;
    if (x265_param_parse(param, item, value) != 0) {
      std::printf("libx265 does not take %s%s%s\n", item, value ? "=" : "", value ? value : "");
      std::exit(2);
    }
  }
  x265_encoder* encoder = x265_encoder_open(param);
  x265_picture* picture = x265_picture_alloc();
  x265_picture_init(param, picture);
  std::vector<std::uint8_t> y(static_cast<std::size_t>(kWidth) * kHeight), u(y.size() / 4, 128),
      v(y.size() / 4, 128);
  picture->planes[0] = y.data();
  picture->planes[1] = u.data();
  picture->planes[2] = v.data();
  picture->stride[0] = kWidth;
  picture->stride[1] = picture->stride[2] = kWidth / 2;

  constexpr int kWarmUp = 40;
  std::map<std::int64_t, Clock::time_point> handedAt;
  std::vector<double> latencies;
  double bits = 0, cpuAtStart = 0, psnr = 0, psnrCpu = 0, detail = 0;
  std::map<std::int64_t, std::vector<std::uint8_t>> sources;
  const auto interval = std::chrono::microseconds(16'667);
  auto next = Clock::now();
  for (int frame = 0; frame < frames + kWarmUp; ++frame) {
    content.draw(frame, y.data(), u.data(), v.data());
    std::this_thread::sleep_until(next);
    // Behind: the next picture comes when this one is done, as the capture would.
    next = std::max(next + interval, Clock::now());
    if (frame == kWarmUp) cpuAtStart = cpuSeconds();
    picture->pts = frame;
    picture->forceqp = qp + 1;
    handedAt[frame] = Clock::now();
    if (frame >= kWarmUp) {
      const double before = threadCpuSeconds();
      sources[frame] = y;
      // The rate control's measure of the content, for its model of what pictures cost.
      velloro::VideoImage image;
      image.y = y.data();
      image.yStride = kWidth;
      image.width = kWidth;
      image.height = kHeight;
      detail += velloro::RateController::detailOf(image) / frames;
      psnrCpu += threadCpuSeconds() - before;
    }
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture out;
    x265_picture_init(param, &out);
    if (x265_encoder_encode(encoder, &nals, &count, picture, &out) > 0 && out.pts >= kWarmUp) {
      for (std::uint32_t i = 0; i < count; ++i) bits += nals[i].sizeBytes * 8.0;
      // Quality beside the cost: the luma's PSNR of the picture as libx265 reconstructed it
      // (its CPU not counted).
      const double before = threadCpuSeconds();
      psnr += lumaPsnr(sources[out.pts], static_cast<const std::uint8_t*>(out.planes[0]),
                       out.stride[0]);
      sources.erase(out.pts);
      psnrCpu += threadCpuSeconds() - before;
      latencies.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - handedAt[out.pts]).count());
    }
  }
  const double cpu = cpuSeconds() - cpuAtStart - psnrCpu;
  std::sort(latencies.begin(), latencies.end());
  const auto n = latencies.size();
  std::printf(
      "  slices %d, frame threads %d, CTU %d, %s, lookahead threads %d, wavefront %d, pme %d, "
      "pmode %d%s%s: latency p50 %6.1f ms  p99 %6.1f ms  cpu/picture %6.1f ms  %6.0f "
      "kbit/picture  PSNR %5.2f dB  detail %.1f\n",
      option.slices, option.frameThreads, static_cast<int>(param->maxCUSize),
      param->rc.rateControlMode == X265_RC_CQP ? "constant quantizer" : "forced over average rate",
      param->lookaheadThreads, param->bEnableWavefront, option.pme, option.pmode,
      option.settings.empty() ? "" : ", ", option.settings.c_str(), latencies[n / 2],
      latencies[std::min(n - 1, n * 99 / 100)], cpu * 1000 / static_cast<double>(n),
      bits / static_cast<double>(n) / 1000, psnr / static_cast<double>(n), detail);
  x265_picture_free(picture);
  x265_encoder_close(encoder);
  x265_param_free(param);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int frames = 200;
  std::string only;
  std::vector<std::string> tries;
  int qp = 0;  // 0: each content's own
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::max(10, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--content") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--qp") == 0 && i + 1 < argc) {
      qp = std::clamp(std::atoi(argv[++i]), 1, 51);
    } else if (std::strcmp(argv[i], "--try") == 0 && i + 1 < argc) {
      tries.emplace_back(argv[++i]);
    } else {
      std::printf(
          "usage: velloro_x265_options_bench [--frames N] [--content "
          "scroll|grain|typing|plasma] [--qp N] [--try \"name=value ...\"]...\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof(cpus), &cpus);
  std::printf("libx265 %s, %dx%d, 60 pictures a second offered, %d CPUs, %d pictures per option\n",
              x265_version_str, kWidth, kHeight, CPU_COUNT(&cpus), frames);
  const struct {
    const char* name;
    Kind kind;
    int qp;
    const char* key;
  } cases[] = {{"scroll at quantizer 16", Kind::scroll, 16, "scroll"},
               {"grain at quantizer 38", Kind::grain, 38, "grain"},
               {"typing at quantizer 21", Kind::typing, 21, "typing"},
               {"plasma at quantizer 30", Kind::plasma, 30, "plasma"}};
  std::vector<Option> options = {{1, 1},
                                 {2, 1},
                                 {4, 1},
                                 {8, 1},
                                 {1, 2},
                                 {1, 3},
                                 {1, 1, 32, X265_RC_ABR},
                                 {1, 1, 64, X265_RC_ABR},
                                 {1, 1, 32, X265_RC_CQP},
                                 {1, 1, 64, X265_RC_CQP},
                                 {1, 1, 0, 0, 0},
                                 {1, 1, 0, 0, 1},
                                 {1, 1, 0, 0, 2},
                                 {1, 1, 0, 0, -1, 0},
                                 {1, 1, 0, 0, -1, -1, 1, 0},
                                 {1, 1, 0, 0, -1, -1, 0, 1}};
  if (!tries.empty()) {
    options.resize(1);
    for (const std::string& settings : tries) {
      Option option;
      option.settings = settings;
      options.push_back(option);
    }
  }
  for (const auto& c : cases) {
    if (!only.empty() && only != c.key) continue;
    if (qp)
      std::printf("%s (at quantizer %d instead):\n", c.name, qp);
    else
      std::printf("%s:\n", c.name);
    const Content content(c.kind);
    for (const auto& option : options) run(content, qp ? qp : c.qp, option, frames);
  }
  return 0;
}
