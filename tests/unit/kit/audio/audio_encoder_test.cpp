/*
 * Feeds generated sound to AudioEncoder and checks the packets that come back, either byte for
 * byte against a second encoder or by decoding them and measuring the tone. The encoder carries
 * frames that do not fill a packet over to the next call, so many tests depend on what was fed
 * before. Tests that compare packets therefore give each encoder its own exact sequence of
 * buffers.
 */
#include "kit/media/audio_encoder.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/unit/kit/audio/aac_check.h"

namespace velloro {
namespace {

using test::makeSine;

// This format already has the wire's rate and channel count, while kOther differs in rate and
// sample type and so needs resampling.
const PcmFormat kCapture{SampleFormat::float32, 48'000, 2, true};
const PcmFormat kOther{SampleFormat::int16, 44'100, 2, true};

// Feeds `total` frames of a 1 kHz sine in chunks of `chunk`, returning every packet.
std::vector<Bytes> feed(AudioEncoder& encoder, const PcmFormat& format, int total, int chunk,
                        long first = 0) {
  std::vector<Bytes> all;
  // The last chunk is whatever remains: 1000 frames in chunks of 441 go in as 441, 441 and 118.
  // Each chunk starts at its absolute frame, which keeps the sine continuous.
  for (int done = 0; done < total; done += chunk) {
    const int n = std::min(chunk, total - done);
    for (Bytes& p : encoder.encodeBuffer(makeSine(format, n, first + done, 1000)))
      all.push_back(std::move(p));
  }
  return all;
}

TEST(AudioEncoder, ShortFirstBufferIsKeptForLaterPackets) {
  AudioEncoder split;
  // 480 frames are less than the 1024 of one packet, so nothing can come out yet.
  EXPECT_TRUE(split.encodeBuffer(makeSine(kCapture, 480, 0, 1000)).empty());
  std::vector<Bytes> splitPackets = split.encodeBuffer(makeSine(kCapture, 4096 - 480, 480, 1000));

  AudioEncoder whole;
  std::vector<Bytes> wholePackets = whole.encodeBuffer(makeSine(kCapture, 4096, 0, 1000));

  EXPECT_FALSE(wholePackets.empty());
  // Equal bytes show that the first 480 frames were neither lost nor moved by the split.
  EXPECT_EQ(splitPackets, wholePackets);
}

TEST(AudioEncoder, FourPacketsWorthGiveAtMostFourNonEmptyPackets) {
  AudioEncoder encoder;
  std::vector<Bytes> packets = encoder.encodeBuffer(makeSine(kCapture, 4096, 0, 1000));
  EXPECT_GE(packets.size(), 1u);
  // 4096 / 1024 = 4 is the ceiling. The encoder may hold some sound back at the start, hence only
  // one packet is demanded.
  EXPECT_LE(packets.size(), 4u);
  for (const Bytes& p : packets) EXPECT_FALSE(p.empty());
}

TEST(AudioEncoder, SilenceStillGivesNonEmptyPackets) {
  AudioEncoder encoder;
  PcmBuffer silence = makeSine(kCapture, 48'000, 0, 1000, 0.0);
  std::vector<Bytes> packets = encoder.encodeBuffer(silence);
  // One second is 48000 / 1024 = 46.9 packets; 40 leaves room for frames still held in the
  // encoder.
  ASSERT_GE(packets.size(), 40u);
  for (const Bytes& p : packets) EXPECT_FALSE(p.empty());
}

TEST(AudioEncoder, KeepsNearTheWireBitRate) {
  AudioEncoder encoder;
  // Noise is hard to compress, so the encoder has to spend its bit budget, which silence or a pure
  // tone might not need. The fixed seed repeats the same noise on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  std::size_t bytes = 0, packets = 0;
  for (int i = 0; i < 200; ++i) {
    PcmBuffer buffer = makeSine(kCapture, 480, 0, 1000, 0.0);
    auto* samples = reinterpret_cast<float*>(buffer.planes[0].data());
    // 480 stereo frames are 960 interleaved floats. The zero-amplitude sine above serves only to
    // allocate a buffer of the right layout.
    for (int k = 0; k < 960; ++k) samples[k] = noise(random);
    for (const Bytes& p : encoder.encodeBuffer(buffer)) {
      bytes += p.size();
      ++packets;
    }
  }
  ASSERT_GT(packets, 0u);
  // Time is counted from the packets received rather than the frames fed, so sound still pending
  // does not pull the measured rate down.
  const double seconds =
      static_cast<double>(packets) * AudioWire::framesPerPacket / AudioWire::sampleRate;
  EXPECT_NEAR(static_cast<double>(bytes) * 8 / seconds, AudioWire::bitRate,
              0.2 * AudioWire::bitRate);
}

TEST(AudioEncoder, NewFormatReplacesConverterAndDropsPendingFrames) {
  // The pending frames are a different tone, so any of them surviving would show.
  AudioEncoder changed;
  EXPECT_TRUE(changed.encodeBuffer(makeSine(kCapture, 480, 0, 3000)).empty());
  ASSERT_EQ(changed.inputFormat(), kCapture);
  // 8820 frames at 44.1 kHz are 0.2 seconds, fed as 20 buffers of 10 ms.
  std::vector<Bytes> afterChange = feed(changed, kOther, 8820, 441);
  EXPECT_EQ(changed.inputFormat(), kOther);

  AudioEncoder fresh;
  std::vector<Bytes> freshPackets = feed(fresh, kOther, 8820, 441);
  ASSERT_FALSE(freshPackets.empty());
  EXPECT_EQ(afterChange, freshPackets);

  // The same format keeps the pending frames, so its output differs from a fresh start.
  AudioEncoder kept;
  kept.encodeBuffer(makeSine(kOther, 480, 0, 3000));
  // The feed starts at frame 480, following on from the 480 frames already held.
  EXPECT_NE(feed(kept, kOther, 8820, 441, 480), freshPackets);
}

TEST(AudioEncoder, UnusableBufferChangesNothing) {
  PcmBuffer zeroRate = makeSine(kCapture, 480, 480, 1000);
  // The format is altered after the planes were filled, so each buffer in this test is unusable
  // for one reason only.
  zeroRate.format.sampleRate = 0;
  PcmBuffer shortPlane = makeSine(kCapture, 480, 480, 1000);
  // 480 stereo float frames need 480 * 2 * 4 = 3840 bytes.
  shortPlane.planes[0].resize(100);
  PcmBuffer missingPlane =
      makeSine(PcmFormat{SampleFormat::float32, 48'000, 2, false}, 480, 480, 1000);
  missingPlane.planes.pop_back();
  PcmBuffer noChannels = makeSine(kCapture, 480, 480, 1000);
  noChannels.format.channels = 0;
  PcmBuffer empty = makeSine(kCapture, 0, 480, 1000);

  for (const PcmBuffer& bad : {zeroRate, shortPlane, missingPlane, noChannels, empty}) {
    // A new encoder for each bad buffer keeps one case from affecting the next.
    AudioEncoder encoder;
    encoder.encodeBuffer(makeSine(kCapture, 480, 0, 1000));
    EXPECT_TRUE(encoder.encodeBuffer(bad).empty());
    EXPECT_EQ(encoder.inputFormat(), kCapture);
    // The frames held before the bad buffer still lead the next packets.
    AudioEncoder reference;
    EXPECT_EQ(encoder.encodeBuffer(makeSine(kCapture, 4096 - 480, 480, 1000)),
              reference.encodeBuffer(makeSine(kCapture, 4096, 0, 1000)));
  }
}

struct ToneCase {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  PcmFormat format;
};

class AudioEncoderTone : public testing::TestWithParam<ToneCase> {};

TEST_P(AudioEncoderTone, DecodesToTheSameTone) {
  const PcmFormat& format = GetParam().format;
  AudioEncoder encoder;
  // Half a second in 10 ms buffers, as a capture source delivers them.
  std::vector<Bytes> packets =
      feed(encoder, format, format.sampleRate / 2, format.sampleRate / 100);
  // Half a second is 24000 frames on the wire, or 23.4 packets, whatever the input rate was.
  ASSERT_GE(packets.size(), 20u);
  for (const Bytes& p : packets) EXPECT_FALSE(p.empty());

  test::DecodedSound sound = test::decodeAac(packets);
  EXPECT_EQ(sound.rejectedPackets, 0);
  ASSERT_EQ(sound.sampleRate, 48'000);
  // The mono case must come out as stereo too.
  ASSERT_EQ(sound.channels, 2);
  EXPECT_EQ(sound.samples[0].size(), packets.size() * 1024);
  for (const auto& channel : sound.samples) {
    // Skip the encoder's start-up so only the steady tone is measured.
    const std::vector<float> steady(channel.begin() + 4096, channel.end());
    EXPECT_NEAR(test::zeroCrossingFrequency(steady, 48'000), 1000, 3);
    EXPECT_GT(test::rms(steady), 0.25);  // the sine's own RMS is 0.354
    // Comparing with 1500 Hz shows that the energy sits at the tone: noise or distortion spread
    // over the band would narrow the gap.
    EXPECT_GT(test::tonePower(steady, 48'000, 1000), 100 * test::tonePower(steady, 48'000, 1500));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioEncoderTone,
    testing::Values(ToneCase{"float_interleaved_48k", kCapture},
                    ToneCase{"float_planar_48k", {SampleFormat::float32, 48'000, 2, false}},
                    ToneCase{"int16_interleaved_44k", kOther},
                    ToneCase{"float_mono_48k", {SampleFormat::float32, 48'000, 1, true}},
                    ToneCase{"int32_planar_96k", {SampleFormat::int32, 96'000, 2, false}},
                    ToneCase{"double_interleaved_32k", {SampleFormat::float64, 32'000, 2, true}}),
    [](const testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velloro
