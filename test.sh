#!/usr/bin/env bash
# Installs what is missing, builds everything (release) and runs every test,
# in parallel: the tests on the bridge's fixed ports each in a network
# namespace of their own when run as root, else one at a time. Exits non-zero
# if anything fails.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
# Two more jobs than CPUs: the two vanished-peer tests spend their 150 s
# waiting on TCP's timers, not on a CPU.
ctest --preset release -j "$(($(nproc) + 2))"
