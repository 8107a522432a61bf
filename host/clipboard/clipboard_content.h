#pragma once

// What every pasteboard makes of the bytes an application hands over.

#include <cstddef>
#include <string>
#include <vector>

namespace velloro {

// Cuts `text` to at most `bytes` bytes, on a whole UTF-8 character.
void cutOnCharacter(std::string& text, std::size_t bytes);

// The local paths of a text/uri-list, in order; other addresses and comments are skipped.
std::vector<std::string> filePaths(const std::string& uriList);

}  // namespace velloro
