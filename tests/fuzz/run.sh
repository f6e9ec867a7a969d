#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time; a crash fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$ROOT/build-fuzz"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-30}"

CC=clang CXX=clang++ cmake -S "$ROOT/tests/fuzz" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$BUILD" -j 4

for target in tlv_recv_fuzz control_request_fuzz; do
  corpus="$BUILD/corpus-$target"
  mkdir -p "$corpus"
  dict=()
  if [ -f "$ROOT/tests/fuzz/$target.dict" ]; then dict=(-dict="$ROOT/tests/fuzz/$target.dict"); fi
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$BUILD/$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD/$target-" "${dict[@]}" "$corpus" 2>&1 | tail -n 5
  # tail hides libFuzzer's exit status; pipefail brings it back.
done
