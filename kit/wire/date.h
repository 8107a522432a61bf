#pragma once

// Protocol and stored-record dates: seconds (fractional) since 2001-01-01 00:00:00 UTC.

#include <chrono>

namespace velloro {

using Clock = std::chrono::system_clock;

inline constexpr double kReferenceDateUnix = 978'307'200.0;

double toReferenceSeconds(Clock::time_point t);
Clock::time_point fromReferenceSeconds(double seconds);

}  // namespace velloro
