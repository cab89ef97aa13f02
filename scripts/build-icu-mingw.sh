#!/usr/bin/env bash
# Builds ICU's `common` library for 64-bit Windows (MinGW-w64) from Debian's
# own source package, with a data library holding only what title-casing
# needs (the root word-break rules). Debian ships no ICU for MinGW, and the
# Windows build links ICU statically, so it is made here once per machine and
# kept outside the repository; a later run finds it and does nothing.
#
# Steps: install the tools, fetch `icu` with a deb-src entry of our own
# (removed again afterwards), configure ICU natively (the cross build reads
# its settings), cross-build `common` as a static library, cut the data
# shipped in the source to the root word-break rules with icupkg, wrap it
# into a static library with genccode (both tools of the same ICU version,
# from Debian's icu-devtools), and write a pkg-config file for `icu-uc`.
#
# Usage: scripts/build-icu-mingw.sh [prefix]
#   prefix defaults to $QUORVEL_ICU_MINGW or /var/cache/quorvel/icu-mingw-72.1
# Uses at most $QUORVEL_JOBS (default 2) parallel jobs.
set -euo pipefail

version=72.1
prefix=${1:-${QUORVEL_ICU_MINGW:-/var/cache/quorvel/icu-mingw-$version}}
jobs=${QUORVEL_JOBS:-2}
host=x86_64-w64-mingw32

if [[ -f "$prefix/lib/pkgconfig/icu-uc.pc" ]]; then
  echo "ICU $version for MinGW: cached in $prefix"
  exit 0
fi

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)

"${apt[@]}" update
"${apt[@]}" install --no-install-recommends \
  build-essential dpkg-dev g++-mingw-w64-x86-64-posix icu-devtools libicu-dev

# Kept after a failure, with the logs of each step; a later run goes on
# from what it holds.
work=$prefix.work
mkdir -p "$work"
srclist=/etc/apt/sources.list.d/quorvel-icu-src.sources
cleanup() {
  if [[ -f "$srclist" ]]; then
    "${sudo[@]}" rm -f "$srclist"
    "${apt[@]}" update >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# Source of exactly the ICU the Linux build uses, through a deb-src entry
# that exists only for this download.
cd "$work"
if ! compgen -G "$work/icu-*/source/configure" >/dev/null; then
  "${sudo[@]}" tee "$srclist" >/dev/null <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  "${apt[@]}" update
  apt-get source -q "icu=$(dpkg-query -W -f='${Version}' libicu-dev)"
  "${sudo[@]}" rm -f "$srclist"
  "${apt[@]}" update >/dev/null
fi
src=$(echo "$work"/icu-*/source)
[[ -d "$src" ]] || src=$(echo "$work"/icu-*/icu4c/source)
[[ -x "$src/configure" ]] || { echo "ICU source not found under $work" >&2; exit 1; }

common_options=(--disable-tests --disable-samples --disable-extras
                --disable-layoutex --disable-icuio)

# Native configuration: the cross build takes the tools' settings from it.
mkdir -p "$work/native" && cd "$work/native"
[[ -f config.status ]] ||
  CC=gcc CXX=g++ "$src/configure" "${common_options[@]}" >"$work/native.log"
make config/icucross.mk config/icucross.inc >>"$work/native.log"

# Cross build of `common` only, as a static library.
mkdir -p "$work/cross/lib" "$work/cross/bin" && cd "$work/cross"
[[ -f config.status ]] ||
  CC=$host-gcc-posix CXX=$host-g++-posix CPPFLAGS="-DU_STATIC_IMPLEMENTATION" \
  "$src/configure" --host=$host --with-cross-build="$work/native" \
  "${common_options[@]}" --disable-tools --disable-shared --enable-static \
  --with-data-packaging=static >"$work/cross.log"
make -j"$jobs" -C common >>"$work/cross.log"

# Data: the root word-break rules alone. Debian's full data (shipped in the
# source) holds 30 MB; title-casing opens only the root locale's word break
# iterator, so a root bundle naming just word.brk is made with genrb (the
# dictionaries of the full root bundle would add megabytes).
full=$(echo "$src"/data/in/icudt*l.dat)
name=$(basename "$full" .dat) # icudt72l
rm -rf "$work/data" && mkdir -p "$work/data/brkitr"
cat >"$work/data/brkitr/root.txt" <<'BUNDLE'
root{
    Version{"42"}
    boundaries{
        word:process(dependency){"word.brk"}
    }
}
BUNDLE
genrb -q -s "$work/data/brkitr" -d "$work/data/brkitr" root.txt
icupkg -x brkitr/word.brk -d "$work/data" "$full"
printf 'brkitr/root.res\nbrkitr/word.brk\n' >"$work/keep.txt"
icupkg -a "$work/keep.txt" -s "$work/data" new "$work/$name.dat"
# genccode names the symbol after the file: ICU looks for icudt72_dat.
cp "$work/$name.dat" "$work/${name%l}.dat"
genccode -d "$work" "$work/${name%l}.dat"
$host-gcc -O2 -I"$src/common" -c "$work/${name%l}_dat.c" -o "$work/icudata.o"

mkdir -p "$prefix.tmp/lib/pkgconfig" "$prefix.tmp/include"
cp -r "$src/common/unicode" "$prefix.tmp/include/"
cp "$work"/cross/lib/libsicuuc.a "$prefix.tmp/lib/"
$host-ar rcs "$prefix.tmp/lib/libsicudt.a" "$work/icudata.o"
cp "$work/keep.txt" "$prefix.tmp/data-contents.txt"
cat > "$prefix.tmp/lib/pkgconfig/icu-uc.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: icu-uc
Description: ICU $version common library for $host, static, word-break data only
Version: $version
Cflags: -I\${includedir} -DU_STATIC_IMPLEMENTATION
Libs: -L\${libdir} -lsicuuc -lsicudt -ladvapi32
PC
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
rm -rf "$work"
echo "ICU $version for MinGW: built in $prefix"
