#!/usr/bin/env bash
# Builds the codec's fuzz targets (clang 14, ASan + UBSan, the fuzz preset)
# and runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>. Usage: fuzz/run.sh [seconds per target, default 60].
# Exits non-zero if any target reports a crash, a leak, a sanitizer finding
# or a time-out; the input that caused it is kept in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
targets=(fuzz_greeting fuzz_ready fuzz_decoder fuzz_topics)

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j2 --target "${targets[@]}"

# Inputs found during the run go to the build tree; the repository keeps only
# the small seed corpus.
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

failed=()
for target in "${targets[@]}"; do
  work="build/fuzz/corpus/$target"
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  if ! "build/fuzz/fuzz/$target" "$work" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -detect_leaks=1 -timeout=25 \
      -artifact_prefix="$artifacts/$target-" -print_final_stats=1; then
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
