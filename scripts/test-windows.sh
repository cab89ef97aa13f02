#!/usr/bin/env bash
# The Windows stage: cross-builds quorvel-bridge.exe (the `windows` preset),
# runs the unit tests under Wine, then runs the process tests of the Linux
# build against the .exe under Wine, with the Linux ZeroMQ library as its
# peers, and makes the release ZIP. Installs what it needs (MinGW-w64, Wine,
# ICU for MinGW, built once per machine). Exits non-zero on any failure.
#
# Needs the Linux release build's process tests: run ./test.sh (or build the
# `release` preset) first; this script builds them if they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
start=$(date +%s)

scripts/install-missing.sh g++-mingw-w64-x86-64-posix wine wine64
scripts/build-icu-mingw.sh

# Wine's own server, started detached: a wineserver started by a test would
# inherit CTest's output pipe and hold every test open until it exits.
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-quorvel}
setsid wineserver -p 300 </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 || true' EXIT
# The prefix is made, and its services started, by a first program that
# holds no pipe of ours: services started by a test would hold CTest open.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows

# The process tests run the .exe through Wine; the shim tests skip themselves.
if [[ ! -x build/release/tests/process/process_tests ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target process_tests
fi
export QUORVEL_BRIDGE_PREFIX="$(command -v wine)"
export QUORVEL_BRIDGE="$PWD/build/windows/src/bridge/quorvel-bridge.exe"
flock /tmp/quorvel-ports.lock build/release/tests/process/process_tests

(cd build/windows && cpack >/dev/null && ls -l quorvel-bridge-*-win64.zip)
echo "Windows stage: $(($(date +%s) - start)) s"
