#!/usr/bin/env bash
# Builds the bridge with Asio's io_uring backend instead of epoll, for workload
# 7's side-by-side measurement (`quorvel-bench --variant io_uring=PATH`). The
# sources are the same: Asio takes its backend from ASIO_HAS_IO_URING and
# ASIO_DISABLE_EPOLL when it is compiled, and the result needs liburing
# (Debian liburing-dev). Such a build has no epoll to fall back on: where
# io_uring is forbidden it cannot start.
#
# Usage: bench/io_uring_build.sh [BUILD_DIR]   (default build/io-uring); prints
# the path of the bridge it built.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/io-uring}"
scripts/install-missing.sh liburing-dev
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-DASIO_HAS_IO_URING -DASIO_DISABLE_EPOLL" \
  -DCMAKE_CXX_STANDARD_LIBRARIES=-luring >/dev/null
cmake --build "$build" --target quorvel-bridge >&2
echo "$build/src/bridge/quorvel-bridge"
