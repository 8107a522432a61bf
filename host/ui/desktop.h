#pragma once

// The host on a desktop: Qt owns this (the main) thread, the core runs its io_context on a
// thread of its own, and the two meet only through snapshots and actions. No Qt here, so the
// entry does not include it.

#include <asio/io_context.hpp>
#include <functional>
#include <memory>

namespace velloro {

class HostModel;

struct DesktopStart {
  // Run on the core thread, which owns what they make.
  std::function<std::shared_ptr<HostModel>()> makeModel;
  std::function<void(HostModel&)> started;  // after the window is fed its first snapshot
  std::function<void()> stopping;           // before the model goes
  bool showWindow = false;
};

// Until the user quits or `io` is told to stop from elsewhere; returns the exit status.
int runDesktop(int& argc, char** argv, asio::io_context& io, DesktopStart start);

}  // namespace velloro
