#!/usr/bin/env bash
# Runs every libFuzzer target of the asan build for a bounded time over its seed corpus.
# Fails when any target reports a crash, a hang, a leak or a sanitizer finding.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
bin=build/asan/bin
list=build/asan/fuzz-targets.txt
[ -s "$list" ] || { echo "fuzz: no fuzz targets"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0; failed=0
while read -r target; do
  [ -n "$target" ] || continue
  corpus="$work/$target"; mkdir -p "$corpus"
  [ -d "tests/fuzz/corpus/$target" ] && cp -r "tests/fuzz/corpus/$target/." "$corpus/"
  if "$bin/$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
       -artifact_prefix="$work/$target-" "$corpus" >"$work/$target.log" 2>&1; then
    echo "fuzz: $target ok ($(grep -c . "$work/$target.log") log lines)"
    passed=$((passed + 1))
  else
    echo "fuzz: $target FAILED"; tail -n 40 "$work/$target.log"
    failed=$((failed + 1))
  fi
done <"$list"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
