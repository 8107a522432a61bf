#pragma once

// The one logging call. Callable from any thread; never blocks and never throws.
// Lines go to $XDG_STATE_HOME/velloro/VelloroHost.log (default ~/.local/state/velloro/).

#include <string>

namespace velloro {

void hostLog(std::string message);
// Waits until every line submitted before the call has been written.
void flushLog();

}  // namespace velloro
