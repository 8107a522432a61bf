#pragma once

// User-perceived characters (extended grapheme clusters) of UTF-8 text. Invalid UTF-8
// sequences count as one replacement character each.

#include <cstddef>
#include <string>
#include <string_view>

namespace velloro {

std::size_t graphemeCount(std::string_view utf8);
// The first `count` characters (all of them when there are fewer).
std::string graphemePrefix(std::string_view utf8, std::size_t count);

}  // namespace velloro
