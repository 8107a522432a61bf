// The desktop's sound, streamed by the real velloro-host from a private PulseAudio server to a
// test phone, judged by FFmpeg's AAC decoder told only the wire parameters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "tests/support/host.h"
#include "tests/support/phone.h"
#include "tests/support/sound.h"
#include "tests/support/x_server.h"
#include "tests/unit/kit/audio/aac_check.h"

namespace velloro::test {
namespace {

using namespace std::chrono_literals;

std::size_t indexOf(std::span<const Arrival> arrivals, MessageType type, int nth) {
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    if (arrivals[i].message.type == type && nth-- == 0) return i;
  }
  return arrivals.size();
}

class SoundStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velloro-sound-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(x_.running()) << "Xvfb did not start";
    sound_ = std::make_unique<PrivateSound>(root_ / "sound");
    ASSERT_TRUE(sound_->problem().empty()) << sound_->problem();
  }
  void TearDown() override {
    phone_.reset();
    host_.stop();
    player_.stop();
    sound_.reset();
    if (HasFailure()) std::cerr << "host log:\n" << host_.log();
    fs::remove_all(root_);
  }

  PrivateX x_;
  fs::path root_;
  std::unique_ptr<PrivateSound> sound_;
  Child player_;
  Host host_;
  std::unique_ptr<Phone> phone_;
};

TEST_F(SoundStream, ToneArrivesWhileSoundIsOnAndStopsWhenTurnedOff) {
  // A 1 kHz tone at half scale plays into the default sink for the whole test.
  const fs::path tone = root_ / "tone.wav";
  Child sox;
  ASSERT_EQ(sox.run({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(),
                     "synth", "30", "sine", "1000", "vol", "0.5"},
                    {"PATH=/usr/bin:/bin"}, root_ / "sox.log", 20s),
            0)
      << readFile(root_ / "sox.log");
  ASSERT_TRUE(player_.start({"/usr/bin/paplay", tone.string()}, sound_->clientEnvironment(),
                            root_ / "paplay.log"));

  const std::string problem = host_.start(root_ / "host", x_.name(), {sound_->serverVariable()});
  ASSERT_TRUE(problem.empty()) << problem;
  phone_ = std::make_unique<Phone>();
  auto pairing = phone_->pair(host_.pairingPort, host_.code);
  ASSERT_TRUE(pairing) << "enrollment failed";
  ASSERT_TRUE(phone_->open(*pairing));

  // Sound asked for before the first stream: that stream captures it.
  phone_->command(cmd::Audio{true});
  phone_->command(cmd::Display{1170, 2532});
  ASSERT_TRUE(phone_->waitUntil(
      0, [](std::span<const Arrival> in) { return indexOf(in, MessageType::hello, 0) < in.size(); },
      15s))
      << "no hello";
  EXPECT_TRUE(waitFor([&] { return host_.logHas(", with sound"); }, 5s));
  // About two seconds of sound (a packet is 1024 frames, 21.3 ms).
  ASSERT_TRUE(phone_->waitUntil(
      0,
      [](std::span<const Arrival> in) {
        return std::count_if(in.begin(), in.end(), [](const Arrival& a) {
                 return a.message.type == MessageType::audio;
               }) >= 100;
      },
      10s))
      << "audio messages: " << phone_->countOf(MessageType::audio);

  std::vector<Bytes> packets;
  for (const Arrival& a : phone_->arrivals()) {
    if (a.message.type == MessageType::audio) packets.push_back(a.message.payload);
  }
  for (const Bytes& p : packets) EXPECT_FALSE(p.empty());
  const test::DecodedSound sound = test::decodeAac(packets);
  EXPECT_EQ(sound.rejectedPackets, 0);
  ASSERT_EQ(sound.sampleRate, 48'000);
  ASSERT_EQ(sound.channels, 2);
  for (const std::vector<float>& channel : sound.samples) {
    // The loud stretch is the tone; the monitor may begin with a little silence.
    std::size_t first = channel.size(), last = 0;
    for (std::size_t i = 0; i < channel.size(); ++i) {
      if (std::abs(channel[i]) > 0.25f) {
        first = std::min(first, i);
        last = i;
      }
    }
    ASSERT_LT(first, last) << "no tone in " << channel.size() << " samples";
    ASSERT_GT(last - first, 48'000u) << "less than a second of tone came through";
    const std::vector<float> steady(channel.begin() + static_cast<long>(first) + 2'400,
                                    channel.begin() + static_cast<long>(last) - 2'400);
    EXPECT_NEAR(test::zeroCrossingFrequency(steady, 48'000), 1000, 3);
    EXPECT_GT(test::rms(steady), 0.25);  // a sine of 0.5 has an RMS of 0.354
    EXPECT_GT(test::tonePower(steady, 48'000, 1000), 100 * test::tonePower(steady, 48'000, 1500));
  }

  // Sound off: the stream starts again without it, and no sound follows the new greeting.
  phone_->command(cmd::Audio{false});
  ASSERT_TRUE(phone_->waitUntil(
      0, [](std::span<const Arrival> in) { return indexOf(in, MessageType::hello, 1) < in.size(); },
      10s))
      << "the stream did not restart";
  const std::size_t restarted = indexOf(phone_->arrivals(), MessageType::hello, 1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(phone_->countOf(MessageType::audio, restarted), 0u);
  EXPECT_GT(phone_->countOf(MessageType::videoFrame, restarted), 0u)
      << "the restarted stream sends video";
  const std::string log = host_.log();
  const auto second = log.find("stream: display", log.find(", with sound"));
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.substr(second, log.find('\n', second) - second).find("with sound"),
            std::string::npos);
  EXPECT_TRUE(host_.running());
}

}  // namespace
}  // namespace velloro::test
