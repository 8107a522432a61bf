#pragma once

// Shows files selected in the desktop's file manager.

#include <functional>
#include <string>

namespace asio {
class io_context;
}

namespace velloro {

// A function that asks the file manager on the session bus to show the file at a local
// path selected, without waiting for it; empty when no session bus can be reached.
// Main thread.
std::function<void(const std::string& path)> makeFileManagerReveal(asio::io_context& main);

}  // namespace velloro
