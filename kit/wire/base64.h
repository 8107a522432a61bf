#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/wire/bytes.h"

namespace velloro {

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64Encode(BytesView bytes);
// Strict: wrong length, a character outside the alphabet or bad padding gives nothing.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace velloro
