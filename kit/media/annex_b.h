#pragma once

// HEVC byte streams: NAL units between start codes (Annex B), and the 4-byte big-endian
// lengths the phone's frames carry instead.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/wire/bytes.h"

namespace velloro {

inline constexpr std::uint8_t kNalVps = 32;
inline constexpr std::uint8_t kNalPps = 34;

inline std::uint8_t nalType(BytesView nal) {
  return nal.empty() ? 0xff : (nal[0] >> 1) & 0x3f;
}

// Calls `visit` with each NAL unit of an Annex-B stream, without its start code and
// trailing zero bytes.
template <class Visit>
void forEachNal(BytesView stream, Visit&& visit) {
  const std::size_t n = stream.size();
  std::size_t i = 0;
  auto startCodeAt = [&](std::size_t at) {
    return at + 2 < n && stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1;
  };
  while (i < n && !startCodeAt(i)) ++i;
  while (i < n) {
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < n && !startCodeAt(end)) ++end;
    std::size_t last = end;
    while (last > begin && stream[last - 1] == 0) --last;
    if (last > begin) visit(stream.subspan(begin, last - begin));
    i = end;
  }
}

// Appends one NAL unit with its 4-byte big-endian length in front.
inline void appendWithLength(Bytes& out, BytesView nal) {
  const auto length = static_cast<std::uint32_t>(nal.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), nal.begin(), nal.end());
}

// The parameter sets (VPS, SPS, PPS) among an Annex-B stream's NAL units, in that order,
// without start codes; empty when it holds none.
inline std::vector<Bytes> parameterSetsOf(BytesView stream) {
  std::vector<std::pair<std::uint8_t, Bytes>> found;
  forEachNal(stream, [&](BytesView nal) {
    const std::uint8_t type = nalType(nal);
    if (type >= kNalVps && type <= kNalPps) found.emplace_back(type, Bytes(nal.begin(), nal.end()));
  });
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Bytes> sets;
  for (auto& [type, bytes] : found) sets.push_back(std::move(bytes));
  return sets;
}

}  // namespace velloro
