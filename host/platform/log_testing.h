#pragma once

// Test-only control of the log file's location.

#include <filesystem>

namespace velloro {

// Waits for pending lines, then forgets the cached log path: the next line determines it
// again from $XDG_STATE_HOME (or the home folder).
void resetLogPathForTesting();

// The path the next line goes to, determined now when not yet known.
std::filesystem::path logFilePathForTesting();

}  // namespace velloro
