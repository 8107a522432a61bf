#pragma once

// libx265 3.5 never frees some of the buffers its frame filter allocates (they
// stay behind after x265_encoder_close); the leak checker is told to look past
// allocations made inside that library. Include once per test binary.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
