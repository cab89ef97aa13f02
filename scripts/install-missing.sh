#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet, as
# root or through sudo, without asking anything; does nothing when every one
# is there. Another apt running at the same time (an unattended upgrade, a
# second set-up) is waited for, up to ten minutes.
# Usage: scripts/install-missing.sh PACKAGE...
set -euo pipefail

missing=()
for package in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
((${#missing[@]})) || exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
echo "Installing: ${missing[*]}"
# `update` takes the package lists' lock, which DPkg::Lock::Timeout does not
# cover: it is tried again while another apt holds it.
for attempt in $(seq 60); do
  "${apt[@]}" update -q && break
  ((attempt < 60)) || exit 1
  echo "apt-get update failed (another apt may hold its lock); trying again in 10 s"
  sleep 10
done
"${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
