// AAC-LC through libavcodec, behind the sound encoder: part of the codec library.

#include <array>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "kit/media/audio_encoder.h"
#include "kit/media/codec_library.h"

namespace velloro::codecs {
namespace {

constexpr int kMaxChannels = 8;
constexpr int kMaxSampleRate = 768'000;

AVSampleFormat avFormat(const PcmFormat& format) {
  AVSampleFormat packed = AV_SAMPLE_FMT_NONE;
  switch (format.sampleFormat) {
    case SampleFormat::int16:
      packed = AV_SAMPLE_FMT_S16;
      break;
    case SampleFormat::int32:
      packed = AV_SAMPLE_FMT_S32;
      break;
    case SampleFormat::float32:
      packed = AV_SAMPLE_FMT_FLT;
      break;
    case SampleFormat::float64:
      packed = AV_SAMPLE_FMT_DBL;
      break;
  }
  return format.interleaved ? packed : av_get_planar_sample_fmt(packed);
}

struct Converter {
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::array<std::vector<float>, AudioWire::channels> scratch;
  std::int64_t nextPts = 0;

  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  ~Converter() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    if (fifo) av_audio_fifo_free(fifo);
    swr_free(&swr);
    avcodec_free_context(&codec);
  }

  static std::unique_ptr<Converter> make(const PcmFormat& input) {
    if (input.channels < 1 || input.channels > kMaxChannels) return nullptr;
    if (input.sampleRate < 1 || input.sampleRate > kMaxSampleRate) return nullptr;
    const AVSampleFormat inFormat = avFormat(input);
    if (inFormat == AV_SAMPLE_FMT_NONE) return nullptr;

    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return nullptr;

    auto c = std::make_unique<Converter>();
    c->codec = avcodec_alloc_context3(aac);
    if (!c->codec) return nullptr;
    const int rate = static_cast<int>(AudioWire::sampleRate);
    c->codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->codec->sample_rate = rate;
    av_channel_layout_default(&c->codec->ch_layout, AudioWire::channels);
    c->codec->bit_rate = AudioWire::bitRate;
    c->codec->profile = FF_PROFILE_AAC_LOW;
    c->codec->time_base = AVRational{1, rate};
    // Keeps the library's name and version out of the first packet.
    c->codec->flags |= AV_CODEC_FLAG_BITEXACT;
    if (avcodec_open2(c->codec, aac, nullptr) < 0) return nullptr;
    if (c->codec->frame_size != AudioWire::framesPerPacket) return nullptr;

    const bool native = inFormat == AV_SAMPLE_FMT_FLTP && input.sampleRate == rate &&
                        input.channels == AudioWire::channels;
    if (!native) {
      AVChannelLayout inLayout;
      av_channel_layout_default(&inLayout, input.channels);
      const int made = swr_alloc_set_opts2(&c->swr, &c->codec->ch_layout, AV_SAMPLE_FMT_FLTP, rate,
                                           &inLayout, inFormat, input.sampleRate, 0, nullptr);
      av_channel_layout_uninit(&inLayout);
      if (made < 0) return nullptr;
      // Mono goes to both speakers at full level rather than the default -3 dB.
      if (input.channels == 1) {
        const double both[] = {1.0, 1.0};
        if (swr_set_matrix(c->swr, both, 1) < 0) return nullptr;
      }
      if (swr_init(c->swr) < 0) return nullptr;
    }

    c->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, AudioWire::channels,
                                  2 * AudioWire::framesPerPacket);
    c->frame = av_frame_alloc();
    c->packet = av_packet_alloc();
    if (!c->fifo || !c->frame || !c->packet) return nullptr;
    c->frame->format = AV_SAMPLE_FMT_FLTP;
    c->frame->sample_rate = rate;
    c->frame->nb_samples = AudioWire::framesPerPacket;
    if (av_channel_layout_copy(&c->frame->ch_layout, &c->codec->ch_layout) < 0) return nullptr;
    if (av_frame_get_buffer(c->frame, 0) < 0) return nullptr;
    return c;
  }

  // Queues the buffer's frames, then encodes every whole packet now waiting.
  void push(const PcmBuffer& buffer, std::vector<Bytes>& packets) {
    std::array<const std::uint8_t*, kMaxChannels> in{};
    for (std::size_t i = 0; i < buffer.planes.size(); ++i) in[i] = buffer.planes[i].data();

    if (swr) {
      const int room = swr_get_out_samples(swr, buffer.frameCount);
      if (room < 0) return;
      std::array<std::uint8_t*, AudioWire::channels> out{};
      for (std::size_t ch = 0; ch < scratch.size(); ++ch) {
        scratch[ch].resize(static_cast<std::size_t>(room) + 1);
        out[ch] = reinterpret_cast<std::uint8_t*>(scratch[ch].data());
      }
      const int made = swr_convert(swr, out.data(), room, in.data(), buffer.frameCount);
      if (made < 0) return;
      if (made > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(out.data()), made) < made)
        return;
    } else {
      // The planes are only read; the queue's interface is simply not const-correct.
      auto** data = reinterpret_cast<void**>(const_cast<std::uint8_t**>(in.data()));
      if (av_audio_fifo_write(fifo, data, buffer.frameCount) < buffer.frameCount) return;
    }

    while (av_audio_fifo_size(fifo) >= AudioWire::framesPerPacket) {
      if (av_frame_make_writable(frame) < 0) return;
      if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data),
                             AudioWire::framesPerPacket) < AudioWire::framesPerPacket)
        return;
      frame->pts = nextPts;
      nextPts += AudioWire::framesPerPacket;
      if (avcodec_send_frame(codec, frame) < 0) return;
      while (avcodec_receive_packet(codec, packet) == 0) {
        if (packet->size > 0) packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    }
  }
};

}  // namespace

AacConverter* makeAacConverter(const PcmFormat& input) {
  return reinterpret_cast<AacConverter*>(Converter::make(input).release());
}

void pushToAac(AacConverter* converter, const PcmBuffer& buffer, std::vector<Bytes>& packets) {
  reinterpret_cast<Converter*>(converter)->push(buffer, packets);
}

void freeAacConverter(AacConverter* converter) {
  delete reinterpret_cast<Converter*>(converter);
}

}  // namespace velloro::codecs
