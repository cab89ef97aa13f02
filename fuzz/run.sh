#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, ASan + UBSan, the fuzz preset) and runs
# each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target> and the corpus grown by earlier runs in
# build/fuzz/corpus/<target>, which keeps growing.
#
#   fuzz/run.sh [SECONDS]       each target for SECONDS (default 60): CI's run
#   fuzz/run.sh --long SECONDS [TARGET...]
#                               a long run: each target (or those named) for
#                               SECONDS, its output in build/fuzz/logs/, and at
#                               the end the executions per target, this run's
#                               and those of every long run recorded in
#                               build/fuzz/executions.tsv
#
# Exits non-zero if any target reports a crash, a leak, a sanitizer finding
# or a time-out; the input that caused it is kept in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

long=false
if [[ "${1:-}" == "--long" ]]; then
  long=true
  shift
  [[ $# -ge 1 ]] || { echo "usage: fuzz/run.sh --long SECONDS [TARGET...]" >&2; exit 2; }
fi
seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz/run.sh: not a number of seconds: $seconds" >&2; exit 2; }
shift $(($# > 0 ? 1 : 0))
# The longest input each target is given. Past these sizes an input only
# repeats what shorter ones already reach (a greeting is 64 bytes; a long
# frame needs 265, and the decoder's 300 hold one beside a few short
# messages; the topic target's 128 hold a few dozen short operations or a
# topic past a string's inline size beside another that shares its prefix),
# while each run costs more.
declare -A max_len=(
  [fuzz_greeting]=64 [fuzz_ready]=512 [fuzz_decoder]=300 [fuzz_topics]=128
  [fuzz_client]=1024 [fuzz_tap_line]=512 [fuzz_tap_raw]=512 [fuzz_tap_read_line]=1024
)
# libFuzzer's own options per target (none today).
declare -A options=()
# AddressSanitizer's options per target, added to those below. The topic
# target's runs are a few dozen small allocations each (nodes, labels, child
# arrays): filling every new block with a pattern, which checks nothing,
# is left out there.
declare -A asan_options=([fuzz_topics]="max_malloc_fill_size=0")
targets=(fuzz_greeting fuzz_ready fuzz_decoder fuzz_topics fuzz_client fuzz_tap_line fuzz_tap_raw
  fuzz_tap_read_line)
if $long && (($# > 0)); then
  for target in "$@"; do
    [[ -v "max_len[$target]" ]] || { echo "fuzz/run.sh: no such target: $target" >&2; exit 2; }
  done
  targets=("$@")
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j2 --target "${targets[@]}"

# Inputs found during the run go to the build tree; the repository keeps only
# the small seed corpus.
artifacts=build/fuzz/artifacts
logs=build/fuzz/logs
record=build/fuzz/executions.tsv
mkdir -p "$artifacts" "$logs"
# Allocation stacks in reports cost an unwind per malloc and free, and the
# default quarantine of 256 MiB keeps faulting in fresh pages; one run's
# allocations fit in 32 MiB (16 MiB at most at once), so a use after free
# within a run is still caught. Rerun an input with the default options for
# the allocation stacks.
asan="malloc_context_size=0:quarantine_size_mb=32:detect_leaks=1:abort_on_error=1"
own_asan="${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

failed=()
summary=()
for target in "${targets[@]}"; do
  work="build/fuzz/corpus/$target"
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  export ASAN_OPTIONS="$asan:${asan_options[$target]:-}:$own_asan"
  run=("build/fuzz/fuzz/$target" "$work" "fuzz/corpus/$target"
    -max_total_time="$seconds" -max_len="${max_len[$target]}" -reload=0
    -rss_limit_mb=2048 -detect_leaks=1 -timeout=25
    -artifact_prefix="$artifacts/$target-" -print_final_stats=1 ${options[$target]:-})
  if ! $long; then
    "${run[@]}" || failed+=("$target")
    continue
  fi
  # A long run prints a status line every few seconds: its log keeps them and
  # only the final statistics are shown.
  log="$logs/$target.log"
  status=0
  "${run[@]}" >"$log" 2>&1 || status=$?
  grep '^stat::' "$log" || true
  ((status == 0)) || { failed+=("$target"); tail -n 40 "$log" >&2; }
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  verdict=$( ((status == 0)) && echo clean || echo finding)
  printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$target" "$seconds" "${executions:-0}" \
    "$verdict" >>"$record"
  summary+=("$target ${executions:-0} $corpus")
done

if $long; then
  echo
  printf '%-14s %16s %10s %18s %8s\n' target executions per-second "all long runs" corpus
  for line in "${summary[@]}"; do
    read -r target executions corpus <<<"$line"
    total=$(awk -F'\t' -v t="$target" '$2 == t && $5 == "clean" { n += $4 } END { print n + 0 }' \
      "$record")
    printf '%-14s %16s %10s %18s %8s\n' "$target" "$executions" \
      "$((executions / (seconds > 0 ? seconds : 1)))" "$total" "$corpus"
  done
  echo "(all long runs: executions without a finding in $record; goal 10^8 per target)"
fi

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
