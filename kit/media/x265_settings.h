#pragma once

// What the host codes the screen with in libx265, shared with the benchmark that measures
// its options against latency and CPU.

#include <x265.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velloro {

// Fills `param` (from x265_param_alloc) for width × height screen pictures at about
// `bitrate` bits a second, its workers in `pools` (libx265's "pools" text, which must
// outlive the param). The reason when libx265 refuses.
std::optional<std::string> configureX265(x265_param* param, int width, int height,
                                         std::int64_t bitrate, const char* pools);

}  // namespace velloro
