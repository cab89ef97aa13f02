#!/usr/bin/env bash
# Set-up of the Windows stage: installs MinGW-w64, Wine and msitools' wixl
# (which makes the Windows Installer package; msibuild and msiinfo come with
# msitools), and builds ICU for MinGW once per machine (cached in
# /var/cache/quorvel). Needs the network and root (or sudo); waits for
# another apt that holds its lock.
# scripts/test-windows.sh then runs without either, so it can run in a
# network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 wixl msitools
scripts/build-icu-mingw.sh

