#include "kit/wire/date.h"

#include <cmath>

namespace velloro {

double toReferenceSeconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count() - kReferenceDateUnix;
}

Clock::time_point fromReferenceSeconds(double seconds) {
  // Stored records are outside input: keep the conversion defined for any double.
  using Ticks = std::chrono::duration<double, Clock::period>;
  const double ticks = Ticks(std::chrono::duration<double>(seconds + kReferenceDateUnix)).count();
  constexpr double kLimit = 9.0e18;  // inside the 64-bit tick range
  if (std::isnan(ticks)) return Clock::time_point{};
  if (ticks >= kLimit) return Clock::time_point(Clock::duration(static_cast<Clock::rep>(kLimit)));
  if (ticks <= -kLimit) return Clock::time_point(Clock::duration(static_cast<Clock::rep>(-kLimit)));
  return Clock::time_point(Clock::duration(static_cast<Clock::rep>(std::llround(ticks))));
}

}  // namespace velloro
