/*
 * Turns raw AAC packets into float samples per channel, measures such samples, and makes the sine
 * input that goes into an encoder. A test passes the output of makeSine through the encoder, hands
 * the packets to decodeAac, and gives one decoded channel at a time to the frequency, power and
 * RMS measurements. The functions share no state, so they can be called in any order.
 */
#include "tests/unit/kit/audio/aac_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstring>
#include <numbers>

namespace velloro::test {

DecodedSound decodeAac(const std::vector<Bytes>& packets) {
  DecodedSound out;
  const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!aac) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(aac);
  // AudioSpecificConfig: AAC-LC (2), 48 kHz (index 3), 2 channels.
  static const std::uint8_t config[] = {0x11, 0x90};
  // The context takes ownership and releases this with av_free, so it must come from FFmpeg's
  // allocator. The zeroed padding is there because FFmpeg's bit readers may read past the end of
  // the data.
  ctx->extradata =
      static_cast<std::uint8_t*>(av_mallocz(sizeof config + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, config, sizeof config);
  ctx->extradata_size = sizeof config;
  ctx->sample_rate = 48'000;
  av_channel_layout_default(&ctx->ch_layout, 2);
  if (avcodec_open2(ctx, aac, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const Bytes& p : packets) {
    if (av_new_packet(pkt, static_cast<int>(p.size())) < 0) break;
    std::memcpy(pkt->data, p.data(), p.size());
    if (avcodec_send_packet(ctx, pkt) < 0) ++out.rejectedPackets;
    // The packet is reused, so its buffer has to be released before av_new_packet fills it again,
    // whether or not the decoder took it.
    av_packet_unref(pkt);
    // Decoding is send and receive: a packet may yield no frame yet, so frames are drained until
    // the decoder asks for more input.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      out.sampleRate = frame->sample_rate;
      out.channels = frame->ch_layout.nb_channels;
      // Growing to the same size again keeps what earlier frames appended.
      out.samples.resize(static_cast<std::size_t>(out.channels));
      for (int ch = 0; ch < out.channels; ++ch) {
        // The decoder's output is float planar.
        const auto* s = reinterpret_cast<const float*>(frame->extended_data[ch]);
        out.samples[static_cast<std::size_t>(ch)].insert(
            out.samples[static_cast<std::size_t>(ch)].end(), s, s + frame->nb_samples);
      }
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

double zeroCrossingFrequency(const std::vector<float>& s, double sampleRate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      // Linear interpolation places the crossing between two samples. With -0.25 at index 9 and
      // 0.75 at index 10 it is 9 + 0.25 = 9.25.
      const double t = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 3) return 0;
  // N crossings enclose N - 1 periods: 11 crossings over 480 samples at 48 kHz give 10 * 48000 /
  // 480 = 1000 Hz.
  return (crossings - 1) * sampleRate / (last - first);
}

double tonePower(const std::vector<float>& s, double sampleRate, double frequency) {
  const double w = 2 * std::numbers::pi * frequency / sampleRate;
  const double coeff = 2 * std::cos(w);
  double a = 0, b = 0;
  for (float x : s) {
    const double next = x + coeff * a - b;
    b = a;
    a = next;
  }
  // The last two filter states give the squared DFT magnitude. Divided by n squared, a sine of
  // amplitude 0.5 over whole periods comes to about 0.25 / 4 = 0.0625 at any length.
  const double power = a * a + b * b - coeff * a * b;
  const double n = static_cast<double>(s.size());
  return power / (n * n);
}

double rms(const std::vector<float>& s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

namespace {

template <class T>
void put(Bytes& plane, std::size_t index, T value) {
  std::memcpy(plane.data() + index * sizeof(T), &value, sizeof(T));
}

void store(Bytes& plane, std::size_t index, SampleFormat format, double v) {
  switch (format) {
    case SampleFormat::int16:
      // Full scale is 32767 on both sides, so -1.0 becomes -32767; 0.5 gives 16383.5, rounded to
      // 16384. The value must stay within -1 to 1 to fit.
      put(plane, index, static_cast<std::int16_t>(std::lround(v * 32767)));
      break;
    case SampleFormat::int32:
      put(plane, index, static_cast<std::int32_t>(std::llround(v * 2147483647.0)));
      break;
    case SampleFormat::float32:
      put(plane, index, static_cast<float>(v));
      break;
    case SampleFormat::float64:
      put(plane, index, v);
      break;
  }
}

}  // namespace

PcmBuffer makeSine(const PcmFormat& format, int frames, long first, double frequency,
                   double amplitude) {
  PcmBuffer b;
  b.format = format;
  b.frameCount = frames;
  const std::size_t planes = format.interleaved ? 1 : static_cast<std::size_t>(format.channels);
  b.planes.assign(planes, Bytes(pcmPlaneSize(format, frames)));
  const auto channels = static_cast<std::size_t>(format.channels);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / format.sampleRate;
    const double v = amplitude * std::sin(2 * std::numbers::pi * frequency * t);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      // Interleaved samples share plane 0: frame 3, channel 1 of stereo lands at index 3 * 2 + 1 =
      // 7. Planar data uses the frame number as the index in each channel's own plane.
      if (format.interleaved)
        store(b.planes[0], static_cast<std::size_t>(i) * channels + ch, format.sampleFormat, v);
      else
        store(b.planes[ch], static_cast<std::size_t>(i), format.sampleFormat, v);
    }
  }
  return b;
}

}  // namespace velloro::test
