#!/usr/bin/env bash
# Which source files a message passes through: profiles the bridge under
# callgrind while a master sends messages one at a time to one subscriber,
# twice (N and 2N messages), and lists the files of the bridge whose own
# instructions grew with the messages, at least 10 per message (the start-up
# and the handshakes cost the same in both runs, so they drop out). Code
# inlined from a header counts for that header.
#
#   scripts/message-path.sh [N]      (default 1000; needs valgrind)
#
# It builds a RelWithDebInfo bridge and tap in build/path, and binds the
# bridge's fixed ports: run it in a network namespace of its own, e.g.
#   unshare -n sh -c 'ip link set lo up && scripts/message-path.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000}
cmake -S . -B build/path -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=OFF >/dev/null
cmake --build build/path --target quorvel-bridge quorvel-tap >/dev/null
out=$(mktemp -d)
trap 'pkill -f "callgrind.*build/path" || true; pkill -f "build/path/src/tap" || true; rm -rf "$out"' EXIT

profile() {  # messages, profile file
  valgrind --tool=callgrind --callgrind-out-file="$2" build/path/src/bridge/quorvel-bridge \
    >"$out/bridge.log" 2>&1 &
  local bridge=$!
  until ss -ltnH 'sport = :5569' | grep -q .; do sleep 0.2; done
  build/path/src/tap/quorvel-tap sub tcp://127.0.0.1:5568 >"$out/sub.txt" 2>&1 &
  local sub=$!
  sleep 2
  for i in $(seq "$1"); do echo "TRADE | $i"; sleep 0.003; done |
    build/path/src/tap/quorvel-tap pub >/dev/null 2>&1
  until [[ $(wc -l <"$out/sub.txt") -ge $1 ]]; do sleep 0.2; done
  kill "$sub"
  kill -TERM "$bridge"
  wait "$bridge" || true
}
profile "$n" "$out/once"
profile "$((2 * n))" "$out/twice"

python3 - "$out/once" "$out/twice" "$n" "$PWD/src/" <<'PY'
import collections, re, sys

def own_cost(path):
    """Instructions executed in each source file's own lines."""
    names, cost, after_call = {}, collections.Counter(), False
    function_file = current = None
    for raw in open(path):
        line = raw.rstrip("\n")
        named = re.match(r"(fl|fi|fe)=\((\d+)\)(?: (.*))?$", line)
        if named:
            if named.group(3):
                names[named.group(2)] = named.group(3)
            current = names.get(named.group(2))
            if named.group(1) == "fl":
                function_file = current
        elif line.startswith("fn="):
            current = function_file  # a function's own lines are in its fl= file
        elif re.match(r"cf[il]=\((\d+)\) ", line):
            # A callee's file may be named here first, and by number later.
            number, name = re.match(r"cf[il]=\((\d+)\) (.*)$", line).groups()
            names[number] = name
        elif line.startswith("calls="):
            after_call = True  # the next cost line is the call's, not this file's
        elif re.match(r"[+*-]?\d|\*", line):
            if after_call:
                after_call = False
                continue
            fields = line.split()
            if len(fields) >= 2 and current:
                cost[current] += int(fields[1])
    return cost

once, twice = own_cost(sys.argv[1]), own_cost(sys.argv[2])
n, src = int(sys.argv[3]), sys.argv[4]
rows = sorted(((twice[f] - once[f]) / n, f) for f in twice if f.startswith(src))
rows = [(per, f[len(src):]) for per, f in reversed(rows) if per >= 10]
for per, f in rows:
    print(f"{per:8.0f} instructions a message  src/{f}")
print(f"{len(rows)} files")
PY
