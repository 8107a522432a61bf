#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (unit, integration, e2e),
# the sanitizer build (unit) and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
status=0

echo "== format"
scripts/check-format.sh || status=1

echo "== includes"
scripts/check-includes.py || status=1

echo "== build: default"
scripts/build.sh default
echo "== tests: default build"
ctest --test-dir build/default --output-on-failure -j"$jobs" || status=1

echo "== build: asan (clang, sanitizers, fuzz targets)"
scripts/build.sh asan --target unit-tests fuzz-targets
echo "== tests: unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -L unit --output-on-failure -j"$jobs" || status=1

echo "== fuzz"
scripts/fuzz.sh || status=1

[ "$status" -eq 0 ] && echo "all tests passed" || echo "some tests FAILED"
exit "$status"
