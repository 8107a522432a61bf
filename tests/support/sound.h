#pragma once

// A private sound server for tests.

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velloro::test {

// pulseaudio with a null sink "speakers" as the default output.
class PrivateSound {
 public:
  explicit PrivateSound(const fs::path& folder);
  // Empty when it runs, else what went wrong.
  const std::string& problem() const { return problem_; }
  // For clients: PULSE_SERVER=unix:<socket>.
  std::string serverVariable() const;
  std::vector<std::string> clientEnvironment() const;

 private:
  fs::path folder_;
  Child server_;
  std::string problem_;
};

}  // namespace velloro::test
