#pragma once

// Starting helper programs without a shell.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/owner_thread.h"

namespace asio {
class io_context;
}

namespace velloro {

// Owned by the main thread.
class ToolRunner {
 public:
  ToolRunner() = default;
  virtual ~ToolRunner() = default;
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;

  // Starts the program (a path, or a name looked up in PATH) with the arguments
  // as a separate process and returns at once; false when it could not be started.
  virtual bool runTool(const std::string& path, const std::vector<std::string>& arguments) = 0;

  // How a program ended: its exit status, or nothing when a signal ended it.
  using Exited = std::function<void(std::optional<int> status)>;
  // As runTool; `exited` runs later on the main loop once the program has ended (never when
  // the runner goes first).
  virtual bool runToolThen(const std::string& path, const std::vector<std::string>& arguments,
                           Exited exited) = 0;
};

// posix_spawn, no shell; every child is reaped when it exits.
class ProcessRunner final : public ToolRunner {
 public:
  explicit ProcessRunner(asio::io_context& main);
  ~ProcessRunner() override;

  bool runTool(const std::string& path, const std::vector<std::string>& arguments) override;
  bool runToolThen(const std::string& path, const std::vector<std::string>& arguments,
                   Exited exited) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  OwnerThread owner_;
};

}  // namespace velloro
