#!/usr/bin/env bash
# Scheduling and system-call cost per message of a bridge under workload 1 of
# the benchmark (1 slave + dashboard, 1,000,000 messages of 128 bytes, 3
# rounds): `perf stat` attaches to each bridge the benchmark starts and counts
# context switches, CPU migrations, CPU time and system calls until the bridge
# is stopped; the figures are summed over the rounds and divided by the
# messages the master sent. Runs our bridge, then the baseline, each as the
# benchmark's "ours" (the other columns are ignored here).
#
# Usage: bench/perf_stat.sh [BUILD_DIR]   (default build/release; needs perf,
# Debian's linux-perf, and permission to count: root, or a low
# kernel.perf_event_paranoid).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
bench="$build/bench/quorvel-bench"
baseline="$build/bench/baseline-bridge"
ours="$build/src/bridge/quorvel-bridge"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
messages=$((3 * 1000000))

# Started by the benchmark in place of a bridge: runs the bridge, attaches
# perf to it, and on the benchmark's SIGTERM stops perf first, so that it
# writes its counts, then the bridge.
cat >"$work/measured-bridge" <<'WRAPPER'
#!/usr/bin/env bash
"$MEASURED_BRIDGE" &
bridge=$!
perf stat -x, -o "$MEASURED_OUT/$bridge.csv" \
  -e context-switches,cpu-migrations,task-clock,raw_syscalls:sys_enter -p "$bridge" &
perf=$!
trap 'kill -INT $perf; wait $perf; kill -TERM $bridge; wait $bridge; exit 0' TERM INT
wait $bridge
WRAPPER
chmod +x "$work/measured-bridge"

printf '| bridge | context switches / msg | CPU migrations / msg | CPU µs / msg | system calls / msg |\n'
printf '| :-- | --: | --: | --: | --: |\n'
for target in ours baseline; do
  out="$work/$target"
  mkdir -p "$out"
  bridge=$ours
  [[ $target == baseline ]] && bridge=$baseline
  MEASURED_BRIDGE=$(realpath "$bridge") MEASURED_OUT="$out" \
    "$bench" --bridge "$work/measured-bridge" --baseline "$baseline" --only 1 >/dev/null 2>"$out.log"
  awk -F, -v name="$target" -v n="$messages" '
    $3 == "context-switches" { cs += $1 }
    $3 == "cpu-migrations" { mig += $1 }
    $3 == "task-clock" { ms += $1 }
    $3 == "raw_syscalls:sys_enter" { sc += $1 }
    END { printf "| %s | %.4f | %.4f | %.3f | %.3f |\n", name, cs / n, mig / n, ms * 1000 / n, sc / n }
  ' "$out"/*.csv
done
