#!/usr/bin/env bash
# Set-up of the Windows stage: installs MinGW-w64 and Wine, builds ICU for
# MinGW once per machine (cached in /var/cache/quorvel), and installs the
# PowerShell parser that scripts/check-powershell.mjs reads the Windows
# scripts with (from npm, pinned, into /var/cache/quorvel/ps-parser). Needs the
# network and root (or sudo); waits for another apt that holds its lock.
# scripts/test-windows.sh then runs without either, so it can run in a
# network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 wixl msitools
scripts/build-icu-mingw.sh

parser=${QUORVEL_PS_PARSER:-/var/cache/quorvel/ps-parser}
if [[ ! -f $parser/node_modules/tree-sitter-powershell/tree-sitter-powershell.wasm ||
      ! -f $parser/node_modules/web-tree-sitter/tree-sitter.js ]]; then
  command -v npm >/dev/null || scripts/install-missing.sh nodejs npm
  mkdir -p "$parser"
  printf '{"name": "quorvel-ps-parser", "private": true}\n' >"$parser/package.json"
  # The grammar's WebAssembly build is used: its native binding is not built.
  npm install --prefix "$parser" --no-audit --no-fund --ignore-scripts \
    web-tree-sitter@0.25.10 tree-sitter-powershell@0.26.4
fi
