#!/usr/bin/env bash
# The Windows stage's tests: cross-builds quorvel-bridge.exe and
# quorvel-tap.exe (the `windows` preset), runs the unit tests under Wine, then
# the process tests of the Linux build against the bridge's .exe under Wine:
# first the service through Wine's service manager (`sc create`, `sc start`,
# `sc stop`) and through the package (`msiexec /i`, `/x`), then the rest, with the Linux ZeroMQ library as its peers and a
# second Windows program holding a port for the port-taken cases; then the
# tap's process tests with the tap's .exe under Wine; then makes the release
# ZIP and checks what it holds. The Windows Installer package, which the
# build makes, is checked for its tables, then installed, upgraded, refused
# and removed through Wine's msiexec with the service tests.
# Exits non-zero on any failure.
#
# It installs nothing (scripts/setup-windows.sh does, once) and needs no
# network, so the port-binding tests can run in a namespace of their own:
#   unshare -n sh -c 'ip link set lo up && scripts/test-windows.sh'
# Wine's server must then start inside the same namespace, which this script
# does. Needs the Linux release build's process tests: run ./test.sh (or
# build the `release` preset) first; this script builds them, or brings them
# up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windmc wine wineboot wineserver wixl \
  msibuild msiinfo; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: run scripts/setup-windows.sh first" >&2
    exit 1
  }
done

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-quorvel}

# Every program of the stage carries this mark in its environment, and so
# do Wine's own processes that they start (each inherits the environment of
# the Wine program that started it: its server, services.exe, winedevice.exe,
# plugplay.exe, svchost.exe, rpcss.exe). At the end the stage ends its server
# and then, by process id, every Wine process with the mark that is still
# there: a server that aborted mid-run leaves its services to a server the
# next program started, which no `wineserver -k` of ours reaches.
export QUORVEL_WINE_STAGE="$$-$(date +%s%N)"
stage_wine_processes() {
  local proc pid
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [[ $(readlink "$proc/exe" 2>/dev/null) == */wine* ]] || continue
    tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "QUORVEL_WINE_STAGE=$QUORVEL_WINE_STAGE" &&
      echo "$pid"
  done
  return 0
}
end_stage() {
  $own_server && { wineserver -k >/dev/null 2>&1 || true; }
  local left
  for _ in $(seq 50); do
    left=$(stage_wine_processes)
    [[ -z "$left" ]] && break
    sleep 0.1
  done
  if [[ -n "$left" ]]; then
    echo "Ending the Wine processes the stage left:" $(for pid in $left; do
      echo "$(cat /proc/"$pid"/comm 2>/dev/null)[$pid]"; done)
    kill -KILL $left 2>/dev/null || true
  fi
  left=$(stage_wine_processes)
  [[ -z "$left" ]] || echo "Wine processes of the stage still there: $left" >&2
}
wine_log=$PWD/build/windows-wine.log
mkdir -p build

# The prefix first: a Wine server started for a prefix that does not exist
# yet starts nothing. Made by a first program that holds no pipe of ours,
# then its server is ended (nothing else can be using a new prefix).
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
fi

# Wine's server, started detached: one started by a test would inherit
# CTest's output pipe and hold every test open until it exits. If a server
# already runs for the prefix, ours ends at once, that one is used, and it is
# left running at the end. Wine's services (its service manager among them)
# start with the server's first program; started by us, they write the Event
# Log's records to Wine's debug channel, into $wine_log, where the service
# tests read them.
server=
own_server=false
start_wine() {
  setsid wineserver -f -p 300 </dev/null >/dev/null 2>&1 &
  server=$!
  sleep 1
  if kill -0 "$server" 2>/dev/null; then
    own_server=true
    WINEDEBUG=-all,err+eventlog,warn+eventlog,trace+eventlog wineboot </dev/null >/dev/null 2>>"$wine_log"
    export QUORVEL_WINE_EVENT_LOG=$wine_log
  else
    own_server=false
    wineboot </dev/null >/dev/null 2>&1
    unset QUORVEL_WINE_EVENT_LOG
    echo "A Wine server already runs for $WINEPREFIX: the service tests skip the Event Log checks"
  fi
}

# Wine 8.0's server can abort on an assertion of its socket code
# ("sock_get_poll_events: Assertion `sock->obj.ops == &sock_ops' failed")
# when a process with sockets in use ends, as every killed bridge does. The
# programs that follow then each start a server of their own that ends with
# them, and its service manager with it, so a service started through one `sc`
# is gone by the next. Each service test therefore starts on a live server of
# ours, and one that fails because the server ended under it runs once more on
# a new one; any other failure stands.
our_server_ended() {
  $own_server && ! kill -0 "$server" 2>/dev/null
}
ensure_wine() {
  if our_server_ended; then
    echo "Wine's server ended; starting another for the service tests"
    wineserver -k >/dev/null 2>&1 || true
    start_wine
  fi
}

: >"$wine_log"
trap end_stage EXIT
start_wine

cmake --preset windows >/dev/null
cmake --build --preset windows
version=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "quorvel-bridge-\(.*\)-win64")$/\1/p' \
  build/windows/CPackConfig.cmake)

# The Windows Installer package: the tables that install the service and
# replace an older version, and its rollback actions marked as such (wixl
# writes them as deferred ones; the build marks them).
msi=build/windows/quorvel-bridge-$version-win64.msi
msi_older=build/windows/tests/quorvel-bridge-0.9.0-older-for-tests.msi
tables=$(msiinfo tables "$msi")
for table in ServiceInstall ServiceControl Upgrade CustomAction Binary; do
  grep -qx "$table" <<<"$tables" || { echo "$msi has no $table table" >&2; exit 1; }
done
msiinfo export "$msi" CustomAction | awk -F'\t' '$1 ~ /Undo$/ && $2 != 3393 {
  print "the rollback action " $1 " has the type " $2 ", not 3393"; bad = 1 } END { exit bad }' >&2
product_code() { msiinfo export "$1" Property | sed -n 's/^ProductCode\t//p' | tr -d '\r'; }
export QUORVEL_MSI="$PWD/$msi" QUORVEL_MSI_OLDER="$PWD/$msi_older"
QUORVEL_MSI_PRODUCT_CODE=$(product_code "$msi")
QUORVEL_MSI_OLDER_PRODUCT_CODE=$(product_code "$msi_older")
export QUORVEL_MSI_PRODUCT_CODE QUORVEL_MSI_OLDER_PRODUCT_CODE
# Under Wine a test program now and then fails to start at all: it ends in no
# time with no output, before its first line of code. Those run once more;
# a test that fails again, or that failed with output, fails the stage.
if ! ctest --preset windows --output-log build/windows-unit.log; then
  if grep -E '\*\*\*(Failed|Exception)' build/windows-unit.log | grep -vqE ' 0\.00 sec$'; then
    exit 1
  fi
  echo "Running once more the unit tests that failed to start under Wine"
  ctest --preset windows --rerun-failed
fi

# The process tests run the .exe through Wine; the shim tests skip themselves.
# Brought up to date first: they carry the version of the tree they were
# built from, which the tap's .exe must match.
[[ -f build/release/CMakeCache.txt ]] || cmake --preset release >/dev/null
cmake --build --preset release --target process_tests
export QUORVEL_BRIDGE_PREFIX="$(command -v wine)"
export QUORVEL_BRIDGE="$PWD/build/windows/src/bridge/quorvel-bridge.exe"
export QUORVEL_PORT_HOLDER="$PWD/build/windows/tests/port_holder.exe"
export QUORVEL_WINE_SERVICE=1
process_tests() {
  flock /tmp/quorvel-ports.lock build/release/tests/process/process_tests "$@"
}
# Wine now and then fails to start a program of a test (as with the unit
# tests above): the tests that failed run once more, on their own, and the
# stage fails if any of them fails again.
process_tests_under_wine() {
  local log=build/windows-process-tests.log failed
  process_tests "$@" 2>&1 | tee "$log" && return 0
  failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\).*/\1/p' "$log" | sort -u | paste -sd: -)
  [[ -n "$failed" ]] || return 1
  echo "Running once more the process tests that failed under Wine: $failed"
  process_tests "$@" --gtest_filter="$failed"
}
# The service, through `sc` and through the Windows Installer package.
service_tests=$(process_tests --gtest_list_tests --gtest_filter='ServiceUnderWine.*:MsiUnderWine.*' |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
for test in $service_tests; do
  ensure_wine
  if ! process_tests --gtest_filter="$test"; then
    our_server_ended || exit 1
    ensure_wine
    process_tests --gtest_filter="$test"
  fi
done
process_tests_under_wine --gtest_filter='-ServiceUnderWine.*:MsiUnderWine.*'

# The Windows tap's own tests, under Wine, against the Linux bridge: what is
# tested is the tap (its console streams, Ctrl+C, pipes, bench's receivers).
QUORVEL_TAP="$PWD/build/windows/src/tap/quorvel-tap.exe" QUORVEL_TAP_PREFIX="$(command -v wine)" \
  QUORVEL_BRIDGE= QUORVEL_BRIDGE_PREFIX= process_tests_under_wine --gtest_filter='*Tap*'

# The release ZIP: named with the version the programs carry, holding
# everything the Windows README names, its text files with CRLF line ends,
# and notices for what the programs link.
(cd build/windows && cpack >/dev/null)
zip=build/windows/quorvel-bridge-$version-win64.zip
tap_version=$(wine build/windows/src/tap/quorvel-tap.exe --version </dev/null 2>/dev/null)
[[ "$tap_version" == "quorvel-tap $version" ]] ||
  { echo "quorvel-tap.exe --version says \"$tap_version\", the ZIP's name $version" >&2; exit 1; }
python3 - "$zip" <<'CHECK'
import re, sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
names = set(archive.namelist())
texts = {"README.md", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt"}
wanted = {"quorvel-bridge.exe", "quorvel-tap.exe"} | texts
if wanted - names:
    sys.exit(f"{sys.argv[1]} lacks {sorted(wanted - names)}; it holds {sorted(names)}")
for name in sorted(texts):
    data = archive.read(name)
    if data.count(b"\n") != data.count(b"\r\n") or not data.endswith(b"\r\n"):
        sys.exit(f"{name} in {sys.argv[1]} has a line that does not end in CRLF")
# A notice for each library linked into the programs.
notices = archive.read("THIRD-PARTY-NOTICES.txt").decode()
for library in ("ICU", "Asio", "winpthreads", "mingw-w64", "libstdc++", "libgcc"):
    if library not in notices:
        sys.exit(f"THIRD-PARTY-NOTICES.txt in {sys.argv[1]} has no notice for {library}")
# Every link of the README leads to a file of the archive or to one of its
# own headings.
readme = archive.read("README.md").decode().replace("\r\n", "\n")
anchors = {re.sub(r"[^\w\- ]", "", h).strip().lower().replace(" ", "-")
           for h in re.findall(r"^#+ (.+)$", readme, re.M)}
for target in re.findall(r"\]\(([^)]+)\)", readme):
    if target.startswith("#"):
        ok = target[1:] in anchors
    else:
        ok = target in names
    if not ok:
        sys.exit(f"README.md in {sys.argv[1]} links to {target}, which is not there")
print(f"{sys.argv[1]}: {', '.join(sorted(names))}; CRLF text, notices and README links checked")
CHECK
echo "Windows stage: $(($(date +%s) - start)) s"
