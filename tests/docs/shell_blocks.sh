#!/usr/bin/env bash
# Runs the shell blocks of README.md and docs/operating.md as a reader would,
# so that what the docs tell operators to type keeps working. With the bridge
# of this build running on its fixed ports and quorvel-tap on PATH:
#
# - a ```sh block runs whole with sh -e in a scratch directory (which holds a
#   small trades.txt) and must end with status 0 and write nothing on
#   standard error; `nft` in it only checks its rules (nft -c);
# - a ```sh block marked with the comment line
#   "<!-- doc check: each line until stopped -->" right before it holds
#   commands that run until Ctrl+C: each line runs on its own for one
#   second and must still be running then (or have ended with status 0),
#   with nothing on standard error;
# - a ```nft block is checked with nft -c -f, and then loaded for real in a
#   network namespace of its own (never the machine's firewall): loading it
#   twice, or after the blocks before it, must give the same rules as loading
#   it once on its own, since each says it replaces the earlier version;
# - a block marked "<!-- doc check: skip, REASON -->" is not run, and REASON
#   is printed (it needs systemd, the installed package, Windows...);
# - a ```sh block made only of ./run.sh and ./test.sh (the README's first
#   screen) is not run either, with no mark that a reader would see in a
#   terminal: it is the set-up and test run this check is part of, and
#   ./run.sh runs the bridge until Ctrl+C;
# - other blocks (```bat, output shown without a language) are not commands
#   for Linux and are listed as such.
#
# And three things about the docs as a whole, which a reader would not notice
# missing: a firewall rule set that admits IPv4 peers on some ports admits
# IPv6 ones on the same ports (else IPv6 readers are dropped without a word);
# the Windows Firewall rules are written out in the Windows guide alone, which
# the others link to, so there is one version to keep right; and the README's
# first screen holds no HTML comment, which a terminal shows as it is.
#
# Needs root (nft, network namespaces) and nftables (scripts/setup.sh
# installs it); without root it exits with 77, which CTest counts as skipped.
# Usage: shell_blocks.sh SOURCE_DIR BRIDGE TAP_DIR
set -uo pipefail

source_dir=$(realpath "$1")
bridge=$(realpath "$2")
tap_dir=$(realpath "$3")
docs=(README.md docs/operating.md)

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: nft and network namespaces need root"
  exit 77
fi
for tool in nft unshare timeout; do
  command -v "$tool" >/dev/null || {
    echo "FAILED: $tool is missing (scripts/setup.sh installs it)"
    exit 1
  }
done

scratch=$(mktemp -d)
bridge_pid=
cleanup() {
  [[ -n "$bridge_pid" ]] && kill "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# Every block of every document, one file each, and an index: its file, the
# document and line where it starts, its language ("-" for none), and what
# the comment line right before it marks.
mkdir -p "$scratch/blocks"
for doc in "${docs[@]}"; do
  awk -v doc="$doc" -v dir="$scratch/blocks" '
    !inside && /^ *```/ {
      inside = 1; n++; lang = $0; sub(/^ *```/, "", lang); if (lang == "") lang = "-"
      indent = $0; sub(/```.*/, "", indent)
      name = n "-" doc; gsub(/[^A-Za-z0-9.-]/, "_", name); file = dir "/" name
      printf "%s\t%s:%d\t%s\t%s\n", file, doc, NR, lang, mark >> (dir "/index")
      printf "" > file
      next
    }
    inside && /^ *```$/ { inside = 0; mark = ""; next }
    inside { line = $0; if (indent != "") sub("^" indent, "", line); print line >> file; next }
    /^ *<!-- doc check: .* -->$/ { mark = $0; sub(/^ *<!-- doc check: /, "", mark); sub(/ -->$/, "", mark); next }
    { mark = "" }
  ' "$source_dir/$doc"
done

export PATH="$tap_dir:$PATH"
"$bridge" >"$scratch/bridge.out" 2>"$scratch/bridge.err" &
bridge_pid=$!
for _ in $(seq 100); do
  [[ $(wc -l <"$scratch/bridge.out") -ge 2 ]] && break
  sleep 0.1
done
if [[ $(wc -l <"$scratch/bridge.out") -lt 2 ]]; then
  echo "FAILED: the bridge did not start: $(cat "$scratch/bridge.err")"
  exit 1
fi
mkdir -p "$scratch/work"
printf 'EURUSD | BUY | 1.08500\nGBPUSD | SELL | 1.27000\nTEST | replay\n' >"$scratch/work/trades.txt"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The ports (as a rule names them) that a rule set admits from IPv4 sources
# and from no IPv6 one.
ipv4_only_ports() {  # file
  awk '
    / ip6? saddr / {
      port = $0; sub(/^.*dport /, "", port); sub(/ ip6? saddr.*$/, "", port)
      if ($0 ~ / ip6 saddr /) v6[port] = 1; else v4[port] = 1
    }
    END { for (port in v4) if (!(port in v6)) print port }
  ' "$1"
}

while IFS=$'\t' read -r file where lang mark; do
  [[ "$lang" == sh || "$lang" == nft ]] || continue
  gaps=$(ipv4_only_ports "$file")
  [[ -z "$gaps" ]] || fail "$where: admits IPv4 peers only on port $gaps: add the ip6 saddr rule"
done <"$scratch/blocks/index"

for doc in README.md docs/*.md; do
  if grep -n 'netsh advfirewall firewall add rule' "$source_dir/$doc"; then
    fail "$doc writes out Windows Firewall rules: link to packaging/windows/README.md#firewall instead"
  fi
done

first_screen=$(awk '/^## / { exit } { print }' "$source_dir/README.md")
if grep -n '<!--' <<<"$first_screen"; then
  fail "README.md's first screen holds an HTML comment, which shows in a terminal"
fi

# sh as a reader runs it, with nft checking only.
run_sh() {  # file stderr-file; its status
  (cd "$scratch/work" && sh -ec 'nft() { command nft -c "$@"; }; . "$0"' "$1" >"$scratch/out" 2>"$2" </dev/null)
}

# Loads nft files one after another in a private network namespace and
# prints the ruleset then.
ruleset_after() {
  unshare -n sh -ec 'for f; do nft -f "$f"; done; nft list ruleset' sh "$@"
}

nft_blocks=()
while IFS=$'\t' read -r file where lang mark; do
  if [[ "$mark" == skip,* ]]; then
    echo "$where $lang: skipped, ${mark#skip, }"
    continue
  fi
  case "$lang" in
    sh)
      if ! grep -qvE '^[[:space:]]*(\./(run|test)\.sh([[:space:]]|$)|#|$)' "$file"; then
        echo "$where $lang: skipped, the set-up and test run this check is part of"
      elif [[ "$mark" == "each line until stopped" ]]; then
        while IFS= read -r command; do
          [[ -z "${command// /}" || "$command" == \#* ]] && continue
          (cd "$scratch/work" && timeout -s INT 1 sh -c "$command" >/dev/null 2>"$scratch/err" </dev/null)
          status=$?
          if [[ $status -ne 0 && $status -ne 124 ]] || [[ -s "$scratch/err" ]]; then
            fail "$where: \"$command\" ended with status $status: $(cat "$scratch/err")"
          fi
        done <"$file"
        echo "$where sh: each line ran until stopped"
      else
        run_sh "$file" "$scratch/err"
        status=$?
        if [[ $status -ne 0 || -s "$scratch/err" ]]; then
          fail "$where: status $status: $(cat "$scratch/err")"
        else
          echo "$where sh: ran"
        fi
      fi
      ;;
    nft)
      if ! nft -c -f "$file" 2>"$scratch/err"; then
        fail "$where: nft -c: $(cat "$scratch/err")"
        continue
      fi
      alone=$(ruleset_after "$file" 2>&1)
      twice=$(ruleset_after "$file" "$file" 2>&1)
      if [[ "$twice" != "$alone" ]]; then
        fail "$where: loading it again changes the rules:"$'\n'"$twice"
      elif ((${#nft_blocks[@]})) && [[ "$(ruleset_after "${nft_blocks[@]}" "$file" 2>&1)" != "$alone" ]]; then
        fail "$where: loaded after the blocks before it, its rules differ from its own:"$'\n'"$(ruleset_after "${nft_blocks[@]}" "$file" 2>&1)"
      else
        echo "$where nft: checked, and replaces what was loaded before"
      fi
      nft_blocks+=("$file")
      ;;
    *)
      echo "$where ${lang:-text}: not a command for Linux"
      ;;
  esac
done <"$scratch/blocks/index"

if ! kill -0 "$bridge_pid" 2>/dev/null; then
  fail "the bridge ended while the blocks ran: $(cat "$scratch/bridge.err")"
fi
((failures == 0)) || exit 1
echo "every block that runs on Linux ran"
