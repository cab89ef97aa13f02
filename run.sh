#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the bridge in
# the foreground. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorvel-bridge
exec build/release/src/bridge/quorvel-bridge
