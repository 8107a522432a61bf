#pragma once

// The thread that owns an object, checked in debug builds: a class whose comment names its
// owner calls `check` at each public entry, and a call from any other thread stops the process
// with the class and method named. Release builds keep nothing and check nothing.

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velloro {

class OwnerThread {
 public:
#ifndef NDEBUG
  // Owned by the constructing thread unless `release` hands it to the next caller.
  OwnerThread() : owner_(std::this_thread::get_id()) {}

  // For objects made on one thread and run on another: the next thread to call `check` owns it.
  void release() {
    owner_ = std::thread::id();
  }

  void check(const char* where) const {
    const auto self = std::this_thread::get_id();
    if (owner_ == std::thread::id()) owner_ = self;
    if (owner_ == self) return;
    std::fprintf(stderr, "owner thread: %s called from a thread that does not own it\n", where);
    std::abort();
  }

 private:
  mutable std::thread::id owner_;
#else
  void release() {}
  void check(const char*) const {}
#endif
};

}  // namespace velloro
