# What each fuzz target is run with, and how a run's log is read; shared by
# fuzz/run.sh and fuzz/compare.sh.
# shellcheck shell=bash disable=SC2034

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
# Allocation stacks in reports cost an unwind per malloc and free, and the
# default quarantine of 256 MiB keeps faulting in fresh pages; one run's
# allocations fit in 32 MiB (16 MiB at most at once), so a use after free
# within a run is still caught. Rerun an input with the default options for
# the allocation stacks.
asan="malloc_context_size=0:quarantine_size_mb=32:detect_leaks=1:abort_on_error=1"

# libFuzzer's options for a run of the target named: its longest input, then
# those of every run, then its own.
flags_for() {
  echo "-max_len=${max_len[$1]} -reload=0 -rss_limit_mb=2048 -detect_leaks=1 -timeout=25" \
    "${options[$1]:-}"
}

# AddressSanitizer's options for a run of the target named.
asan_for() {
  echo "$asan:${asan_options[$1]:-}"
}

# The executions a run's log reports in its final statistics.
executions_in() {
  sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1
}
