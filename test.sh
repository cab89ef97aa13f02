#!/usr/bin/env bash
# Installs what is missing, builds everything (release) and runs every test.
# Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release
