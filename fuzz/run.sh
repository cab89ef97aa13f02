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
# shellcheck source=fuzz/options.sh
source fuzz/options.sh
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
own_asan="${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

failed=()
summary=()
for target in "${targets[@]}"; do
  work="build/fuzz/corpus/$target"
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  ASAN_OPTIONS="$(asan_for "$target"):$own_asan"
  export ASAN_OPTIONS
  # shellcheck disable=SC2207  # the flags are separate words
  run=("build/fuzz/fuzz/$target" "$work" "fuzz/corpus/$target" -max_total_time="$seconds"
    $(flags_for "$target") -artifact_prefix="$artifacts/$target-" -print_final_stats=1)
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
  executions=$(executions_in "$log")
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
