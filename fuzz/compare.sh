#!/usr/bin/env bash
# Runs a fuzz target side by side with an earlier build of it, both at once
# for the same time, each on a CPU of its own, from two copies of one corpus,
# and prints the executions of each, per second and per second of CPU time.
#
#   fuzz/compare.sh BEFORE_BINARY TARGET SECONDS [CORPUS]
#
# CORPUS defaults to the target's seed corpus. Today's target is built with
# the fuzz preset and run with fuzz/run.sh's options for it. The earlier one
# runs as its own script ran it; by default that is libFuzzer's defaults and
# the sanitizers', with the flags every run had (BEFORE_FLAGS and
# BEFORE_ASAN_OPTIONS change them). An earlier build comes from a checkout of
# its own:
#
#   git worktree add ../before COMMIT
#   (cd ../before && cmake --preset fuzz && cmake --build build/fuzz --target TARGET)
set -euo pipefail
[[ $# -ge 3 ]] || { echo "usage: fuzz/compare.sh BEFORE_BINARY TARGET SECONDS [CORPUS]" >&2; exit 2; }
# Paths as the caller gave them, before the script moves to the repository.
before=$(realpath -- "$1") target=$2 seconds=$3 corpus=${4:+$(realpath -- "$4")}
cd "$(dirname "$0")/.."
corpus=${corpus:-fuzz/corpus/$target}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz/compare.sh: not a number of seconds: $seconds" >&2; exit 2; }
# shellcheck source=fuzz/options.sh
source fuzz/options.sh
[[ -v "max_len[$target]" ]] || { echo "fuzz/compare.sh: no such target: $target" >&2; exit 2; }
[[ -x "$before" ]] || { echo "fuzz/compare.sh: not an executable: $before" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "fuzz/compare.sh: needs /usr/bin/time (Debian's time)" >&2; exit 2; }
before_flags=${BEFORE_FLAGS:--rss_limit_mb=2048 -detect_leaks=1 -timeout=25}
before_asan=${BEFORE_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j2 --target "$target"

# An input that breaks either build is kept where fuzz/run.sh keeps its own.
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/before" "$work/after"
cp -r "$corpus/." "$work/before"
cp -r "$corpus/." "$work/after"
# Each on a CPU of its own where there are two, so neither waits for the other.
pin() { if (($(nproc) >= 2)); then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# shellcheck disable=SC2086  # the flags are separate words
ASAN_OPTIONS=$before_asan pin 0 /usr/bin/time -f "cpu %U %S" -o "$work/before.time" \
  "$before" "$work/before" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/$target-before-" $before_flags \
  >"$work/before.log" 2>&1 &
before_pid=$!
# shellcheck disable=SC2046
ASAN_OPTIONS="$(asan_for "$target")" pin 1 /usr/bin/time -f "cpu %U %S" \
  -o "$work/after.time" "build/fuzz/fuzz/$target" "$work/after" -max_total_time="$seconds" \
  -print_final_stats=1 -artifact_prefix="$artifacts/$target-" $(flags_for "$target") \
  >"$work/after.log" 2>&1 &
after_pid=$!
status=0
wait "$before_pid" || status=$?
wait "$after_pid" || status=$?
((status == 0)) || { tail -n 20 "$work/before.log" "$work/after.log" >&2; exit 1; }

report() {
  local executions cpu
  executions=$(executions_in "$work/$1.log")
  cpu=$(awk '{ print $2 + $3 }' "$work/$1.time")
  echo "$executions $cpu"
}
read -r b_runs b_cpu < <(report before)
read -r a_runs a_cpu < <(report after)
awk -v t="$target" -v s="$seconds" -v br="$b_runs" -v bc="$b_cpu" -v ar="$a_runs" -v ac="$a_cpu" 'BEGIN {
  printf "%s, %d s each, side by side\n", t, s
  printf "%-7s %12s %10s %10s %12s\n", "", "executions", "per s", "CPU s", "per CPU s"
  printf "%-7s %12d %10d %10.1f %12d\n", "before", br, br / s, bc, br / bc
  printf "%-7s %12d %10d %10.1f %12d\n", "after", ar, ar / s, ac, ar / ac
  printf "after / before: %.1fx (%.1fx per CPU s)\n", ar / br, (ar / ac) / (br / bc)
}'
