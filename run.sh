#!/usr/bin/env bash
# Installs what is missing, builds the release bridge and quorvel-tap (which
# the README uses to check that trades flow) and starts the bridge in the
# foreground. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorvel-bridge quorvel-tap
exec build/release/src/bridge/quorvel-bridge
