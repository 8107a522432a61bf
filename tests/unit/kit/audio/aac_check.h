#pragma once

// Judges encoded sound the way a phone would: FFmpeg's own AAC decoder, told only
// the wire parameters (48 kHz, stereo, AAC-LC), decodes the raw packets.

#include <vector>

#include "kit/media/audio_encoder.h"

namespace velloro::test {

struct DecodedSound {
  int sampleRate = 0;
  int channels = 0;
  int rejectedPackets = 0;
  std::vector<std::vector<float>> samples;  // one vector per channel
};

DecodedSound decodeAac(const std::vector<Bytes>& packets);

// Frequency from the spacing of rising zero crossings; 0 when there are too few.
double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate);
// Power of one frequency (Goertzel) normalised by the signal's length.
double tonePower(const std::vector<float>& samples, double sampleRate, double frequency);
double rms(const std::vector<float>& samples);

// `frames` frames of a sine of `frequency` Hz and `amplitude` in `format`, starting
// at frame `first` so consecutive calls join without a seam.
PcmBuffer makeSine(const PcmFormat& format, int frames, long first, double frequency,
                   double amplitude = 0.5);

}  // namespace velloro::test
