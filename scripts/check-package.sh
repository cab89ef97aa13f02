#!/usr/bin/env bash
# Builds the Debian package from the release build and checks it the way an
# operator meets it: lintian with no error or warning, its contents and
# control fields, installing it with apt
# and removing and purging it with dpkg on a machine where systemd need not be
# the running init, and the service unit through `systemd-analyze verify` and
# the offline security rating, which must stay at or below 3.0 ("OK").
# Installs what it needs; runs as root or through sudo; exits non-zero on the
# first failure, saying which check failed.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

readonly max_exposure=3.0
readonly package=quorvel-bridge
readonly unit=/lib/systemd/system/$package.service
readonly doc=/usr/share/doc/$package
# The programs and guides the package must hold.
programs=(quorvel-bridge)
[[ -f src/tap/main.cpp ]] && programs+=(quorvel-tap)
docs=(README.md copyright changelog.gz)
for guide in docs/*.md; do
  [[ "$guide" == docs/windows.md ]] || docs+=("${guide#docs/}")
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
# Other installations may hold the dpkg lock for a while: wait for it.
apt=("${sudo[@]}" apt-get -y -q -o DPkg::Lock::Timeout=600)

fail() {
  echo "check-package: $*" >&2
  exit 1
}

# dpkg-shlibdeps (dpkg-dev) and file declare the runtime dependencies;
# systemd-analyze (systemd) checks the unit, nft (nftables) the firewall
# example, lintian the package as Debian's archive would.
scripts/setup.sh
scripts/install-missing.sh dpkg-dev file systemd nftables lintian

# --- The firewall example: valid, and the same as the guide shows -------------
"${sudo[@]}" nft -c -f "packaging/$package.nft" || fail "packaging/$package.nft is no valid nftables file"
shown=$(awk '/^```nft$/ { inside = 1; next } inside && /^```$/ { exit } inside' docs/operating.md)
[[ "$shown" == "$(cat "packaging/$package.nft")" ]] ||
  fail "docs/operating.md shows another allow-list than packaging/$package.nft"

# --- Build --------------------------------------------------------------------
cmake --preset release >/dev/null
cmake --build --preset release
# The version the build took from git, which cpack takes again as it starts.
version=$(sed -n 's/^set(QUORVEL_VERSION \(.*\))$/\1/p' build/release/version/version.cmake)
[[ -n "$version" ]] || fail "no version in build/release/version/version.cmake"
arch=$(dpkg --print-architecture)
out=build/release/packages
rm -rf "$out"
cpack --config build/release/CPackConfig.cmake -G DEB -B "$out" >/dev/null
deb=$out/${package}_${version}_${arch}.deb
[[ -f "$deb" ]] || fail "cpack made no $deb"
echo "Built $deb"

# --- Lintian -------------------------------------------------------------------
# Errors and warnings fail; the informational tags left are about choices
# (a systemd unit without an init.d script).
if ! linted=$(lintian --fail-on error,warning "$deb" 2>&1); then
  fail "lintian: $(grep -E '^[EW]: ' <<<"$linted" || echo "$linted")"
fi
echo "lintian: no errors or warnings"

# --- Contents and control fields ----------------------------------------------
contents=$(dpkg-deb -c "$deb")
expect_entry() {  # mode path
  grep -Eq "^$1 root/root +[0-9]+ [-0-9]+ [:0-9]+ \./${2#/}\$" <<<"$contents" ||
    fail "$deb holds no $2 with mode $1"
}
for program in "${programs[@]}"; do expect_entry -rwxr-xr-x "/usr/bin/$program"; done
expect_entry -rw-r--r-- "$unit"
expect_entry -rw-r--r-- "$doc/examples/$package.nft"
for file in "${docs[@]}"; do expect_entry -rw-r--r-- "$doc/$file"; done
for program in "${programs[@]}"; do
  expect_entry -rw-r--r-- "/usr/share/man/man1/$program.1.gz"
done
! grep -q "$doc/windows.md" <<<"$contents" || fail "$deb holds the Windows guide"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == "$package" ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)', want $version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
for library in libc6 'libstdc\+\+6' 'libicu[0-9]+'; do
  grep -Eq "(^|, )$library \(>= [^)]+\)" <<<"$depends" ||
    fail "Depends lacks $library: '$depends'"
done
info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script +#!/bin/sh\$" <<<"$info" ||
    fail "no executable maintainer script $script"
done
# Every link between the guides as installed leads to a file the package holds.
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
for page in "$unpacked$doc"/*.md; do
  while IFS= read -r target; do
    [[ -e "$unpacked$doc/${target%%#*}" ]] ||
      fail "$doc/$(basename "$page") links to $target, which the package does not hold"
  done < <(grep -o '](\([^)#:]*\)[^)]*)' "$page" | sed 's/^](\(.*\))$/\1/' | grep -v -e '^#' -e '^[a-z]*:' || true)
done
rm -rf "$unpacked"
echo "Contents: programs, unit, docs, their links and control fields as expected (Depends: $depends)"

# --- Install, check the unit, remove, purge -------------------------------------
installed() { [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" == "$1" ]]; }
# A package left by an earlier run would turn the installation into a no-op.
if dpkg-query -W "$package" >/dev/null 2>&1; then "${sudo[@]}" dpkg --purge "$package" >/dev/null; fi

"${apt[@]}" install --no-install-recommends "./$deb" >/dev/null
installed "install ok installed" || fail "apt-get install left $package not installed"
for program in "${programs[@]}"; do
  [[ -x "/usr/bin/$program" ]] || fail "/usr/bin/$program is not installed"
done
for file in "$unit" "${docs[@]/#/$doc/}"; do [[ -f "$file" ]] || fail "$file is not installed"; done
wants=/etc/systemd/system/multi-user.target.wants/$package.service
[[ "$(readlink "$wants")" == "$unit" ]] || fail "installing did not enable the service ($wants)"
if [[ " ${programs[*]} " == *" quorvel-tap "* ]]; then
  /usr/bin/quorvel-tap --version | grep -qx "quorvel-tap $version" ||
    fail "quorvel-tap --version does not print $version"
fi
echo "Installed with apt-get; the service is enabled"

# The installed programs as a new user runs them: the bridge from its path,
# and a line from `quorvel-tap pub` shown by `quorvel-tap sub` on both
# subscriber ports. The ports are shared with other runs on this machine.
if [[ " ${programs[*]} " == *" quorvel-tap "* ]]; then
  scratch=$(mktemp -d)
  exec 9>/tmp/quorvel-ports.lock
  flock 9
  /usr/bin/quorvel-bridge >"$scratch/bridge.out" 2>"$scratch/bridge.err" &
  bridge=$!
  trap 'kill "$bridge" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q '^Routing' "$scratch/bridge.out" && break
    kill -0 "$bridge" 2>/dev/null || fail "the installed bridge ended: $(cat "$scratch/bridge.err")"
    sleep 0.1
  done
  line='TEST | quorvel-tap | hello'
  /usr/bin/quorvel-tap sub --count 1 --timeout 30 tcp://127.0.0.1:5568 >"$scratch/slaves" &
  slaves=$!
  /usr/bin/quorvel-tap sub --count 1 --timeout 30 >"$scratch/dashboard" &
  dashboard=$!
  # A subscriber's subscription reaches the bridge a moment after it starts:
  # publish until both have had their message.
  for _ in $(seq 100); do
    echo "$line" | /usr/bin/quorvel-tap pub || fail "quorvel-tap pub failed"
    kill -0 "$slaves" 2>/dev/null || kill -0 "$dashboard" 2>/dev/null || break
  done
  wait "$slaves" || fail "quorvel-tap sub on 5568 ended with status $?"
  wait "$dashboard" || fail "quorvel-tap sub on 5569 ended with status $?"
  kill "$bridge" 2>/dev/null || true
  wait "$bridge" 2>/dev/null || true
  trap - EXIT
  flock -u 9
  for got in "$scratch/slaves" "$scratch/dashboard"; do
    [[ "$(cat "$got")" == "$line" ]] || fail "quorvel-tap sub printed '$(cat "$got")'"
  done
  rm -rf "$scratch"
  echo "The installed bridge relays: quorvel-tap pub into 5567 shows in quorvel-tap sub on 5568 and 5569"
fi

if ! verified=$(systemd-analyze verify "$unit" 2>&1) || grep -q "$package" <<<"$verified"; then
  fail "systemd-analyze verify: $verified"
fi
rating=$(systemd-analyze security --offline=yes "$unit" | tail -n 1)
exposure=$(sed -n 's/.*: \([0-9]*\.[0-9]\) .*/\1/p' <<<"$rating")
[[ -n "$exposure" ]] || fail "no exposure in '$rating'"
echo "systemd-analyze verify passes; $rating"
threshold=$(awk -v x="$max_exposure" 'BEGIN { printf "%d", x * 10 }')
systemd-analyze security --offline=yes --threshold="$threshold" "$unit" >/dev/null ||
  fail "exposure $exposure is above $max_exposure"

"${sudo[@]}" dpkg -r "$package" >/dev/null
installed "deinstall ok config-files" || fail "dpkg -r left $package in another state"
for file in "${programs[@]/#//usr/bin/}" "$unit"; do
  [[ ! -e "$file" ]] || fail "dpkg -r left $file behind"
done
[[ "$(readlink "/etc/systemd/system/$package.service")" == /dev/null ]] ||
  fail "dpkg -r did not mask the service"
"${sudo[@]}" dpkg --purge "$package" >/dev/null
[[ ! -L "/etc/systemd/system/$package.service" && ! -L "$wants" ]] ||
  fail "dpkg --purge left the mask or the enablement link"
echo "Removed and purged with dpkg; nothing left behind"
echo "check-package: $deb passes (exposure $exposure)"
