#!/usr/bin/env bash
# Installs the Debian packages that building, testing and fuzzing need, but
# only those that are missing, then configures the release build. Works as
# root or through sudo; never asks a question.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev libicu-dev              # the bridge itself
  googletest libgtest-dev libgmock-dev libzmq3-dev cppzmq-dev   # tests and benchmark peers
  iproute2 nftables                   # network namespaces for vanished peers; the docs' firewall rules and ss
  gnuplot-nox                         # the benchmark's pictures
)
if [[ "${QUORVEL_WITH_FUZZ:-}" == 1 ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

"$(dirname "$0")/install-missing.sh" "${packages[@]}"
