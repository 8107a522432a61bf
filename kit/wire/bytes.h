/*
 * Names the owned byte buffer and its read-only view, and copies text to bytes and back without
 * checking any encoding.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloro {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
inline std::string toString(BytesView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace velloro
