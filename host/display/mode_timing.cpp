/*
 * Works out a video mode from size and refresh rate: first the vertical lines, then the horizontal
 * blanking, then the pixel clock that ties them together. Each step uses the rounded results of
 * those before it, so their order is fixed.
 */
#include "host/display/mode_timing.h"

namespace velloro {

ModeTiming cvtTiming(int width, int height, double refresh) {
  if (width < 240 || height < 240 || width > 8192 || height > 8192 || refresh <= 0) return {};
  constexpr int granularity = 8;
  constexpr int minVPorch = 3;
  constexpr int minVBackPorch = 6;
  constexpr double minVSyncBackPorch = 550.0;  // microseconds
  constexpr int hSyncPercent = 8;
  constexpr double cPrime = 30.0;   // (C - J) * K / 256 + J with C 40, J 20, K 128
  constexpr double mPrime = 300.0;  // M * K / 256 with M 600
  constexpr int clockStep = 250;    // kHz

  // Rounds up to a multiple of 8: 1366 becomes 1368.
  const int hDisplay = (width + granularity - 1) / granularity * granularity;
  // The sync width encodes the aspect ratio, with 10 for none of those listed: 1080 * 16 / 9 is
  // 1920, so 1920x1080 gets 5.
  int vSync = 10;
  if (height % 3 == 0 && height * 4 / 3 == hDisplay)
    vSync = 4;
  else if (height % 9 == 0 && height * 16 / 9 == hDisplay)
    vSync = 5;
  else if (height % 10 == 0 && height * 16 / 10 == hDisplay)
    vSync = 6;
  else if ((height % 4 == 0 && height * 5 / 4 == hDisplay) ||
           (height % 9 == 0 && height * 15 / 9 == hDisplay))
    vSync = 7;

  // For 1920x1080 at 60 Hz: (16666.7 - 550) / 1083 is about 14.88 microseconds per line, so 36 + 1
  // = 37 lines of sync and back porch, and 1120 in total.
  const double hPeriod = (1'000'000.0 / refresh - minVSyncBackPorch) / (height + minVPorch);
  int vSyncBackPorch = static_cast<int>(minVSyncBackPorch / hPeriod) + 1;
  if (vSyncBackPorch < vSync + minVBackPorch) vSyncBackPorch = vSync + minVBackPorch;
  const int vTotal = height + vSyncBackPorch + minVPorch;

  double blankPercent = cPrime - mPrime * hPeriod / 1000.0;
  if (blankPercent < 20) blankPercent = 20;
  int hBlank = static_cast<int>(hDisplay * blankPercent / (100.0 - blankPercent));
  // A multiple of 16 keeps half the blanking a multiple of 8: 658 becomes 656, giving hTotal 2576,
  // hSyncEnd 2248 and hSyncStart 2048.
  hBlank -= hBlank % (2 * granularity);
  const int hTotal = hDisplay + hBlank;
  const int hSyncEnd = hDisplay + hBlank / 2;
  int hSyncWidth = hTotal * hSyncPercent / 100;
  hSyncWidth -= hSyncWidth % granularity;
  const int hSyncStart = hSyncEnd - hSyncWidth;

  int clock = static_cast<int>(hTotal * 1000.0 / hPeriod);  // kHz
  // Rounds down to the clock step: about 173100 kHz becomes 173000.
  clock -= clock % clockStep;

  ModeTiming timing;
  timing.dotClock = static_cast<std::uint32_t>(clock) * 1000u;
  timing.width = static_cast<std::uint16_t>(width);
  timing.hSyncStart = static_cast<std::uint16_t>(hSyncStart);
  timing.hSyncEnd = static_cast<std::uint16_t>(hSyncEnd);
  timing.hTotal = static_cast<std::uint16_t>(hTotal);
  timing.height = static_cast<std::uint16_t>(height);
  timing.vSyncStart = static_cast<std::uint16_t>(height + minVPorch);
  timing.vSyncEnd = static_cast<std::uint16_t>(height + minVPorch + vSync);
  timing.vTotal = static_cast<std::uint16_t>(vTotal);
  return timing;
}

}  // namespace velloro
