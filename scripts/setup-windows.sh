#!/usr/bin/env bash
# Prepares the Windows cross-build: the MinGW-w64 compilers and Wine from Debian's packages,
# and, built or staged from Debian's sources into a cache outside the repository:
#   openssl-<version>        OpenSSL 3 (libcrypto, libssl) cross-built for mingw64, static
#   googletest-<version>     GoogleTest/GoogleMock from /usr/src/googletest, built with MinGW
#   nlohmann-json-<version>  the JSON headers and their CMake package files (header-only)
#   cpp-httplib-<version>    the single-header httplib.h, Debian's patches applied
# Each entry is keyed by its source version and reused when already complete; the link
# <name> -> <name>-<version> is what cmake/mingw-w64-x86_64.cmake searches.
# Safe to run again: a warm run only checks versions.
set -euo pipefail
shopt -s inherit_errexit
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${KORVANE_WIN_CACHE:-/var/cache/korvane-win}
jobs=$(nproc)
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32

log() { printf 'setup-windows: %s\n' "$*" >&2; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
pkg_version() { dpkg-query -W -f='${Version}' "$1"; }

# --- Debian packages ------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
          dpkg-dev cmake ninja-build googletest nlohmann-json3-dev
          xvfb imagemagick fonts-wqy-microhei msitools wixl osslsigncode)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
apt_updated=0
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt_updated=1
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# --- source packages ------------------------------------------------------------------------
# apt-get source needs deb-src entries. When there are none, mirror every Debian deb entry
# (same URL, suites and components, one entry per archive and suite with its Signed-By) so
# the sources match what the binaries come from, security updates included.
# shellcheck source=scripts/lib/deb_src.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/deb_src.sh"
has_deb_src() {
  grep -qsE '^[[:space:]]*(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}
add_deb_src() {
  local out=/etc/apt/sources.list.d/korvane-deb-src.sources
  write_deb_src /etc/apt "$out.tmp"
  if ! [ -s "$out.tmp" ]; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n' >"$out.tmp"
  fi
  mv "$out.tmp" "$out"
  log "added deb-src entries in $out"
}
# Versions of a source package known to apt, newest first; nothing when apt cannot tell.
known_source_versions() {
  local out v i j t
  out=$(apt-cache showsrc --only-source "$1" 2>/dev/null || true)
  local -a vs=()
  while read -r v; do [ -n "$v" ] && vs+=("$v"); done < <(sed -n 's/^Version: //p' <<<"$out" | sort -u)
  for ((i = 0; i < ${#vs[@]}; i++)); do
    for ((j = i + 1; j < ${#vs[@]}; j++)); do
      if dpkg --compare-versions "${vs[j]}" gt "${vs[i]}"; then t=${vs[i]}; vs[i]=${vs[j]}; vs[j]=$t; fi
    done
  done
  ((${#vs[@]} == 0)) || printf '%s\n' "${vs[@]}"
}
# resolve_source NAME WORKDIR sets src_version to the newest version of the source package
# that is already built in the cache or can be fetched; when fetched, it is unpacked (Debian's
# patches applied) under WORKDIR and src_dir names the folder, otherwise src_dir is empty.
# Not every version apt lists is downloadable (the security archive may lack sources), so
# older ones are tried in turn. When apt cannot tell (no deb-src entry yet, no network) and
# the cache already holds a build, that build is used.
resolve_source() {
  local name=$1 work=$2 versions v linked
  src_version="" src_dir=""
  # Asking apt is slow (it reads every source index); the answer only changes when apt's
  # lists do, so a build chosen after the last update of the lists is still the one.
  linked=$(readlink "$cache/$name" 2>/dev/null || true)
  if [ -n "$linked" ] && [ -f "$cache/$linked/.complete" ] &&
    [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Sources*' -newer "$cache/$name" 2>/dev/null)" ]; then
    src_version=${linked#"$name"-}
    return
  fi
  versions=$(has_deb_src && known_source_versions "$name" || true)
  if [ -z "$versions" ]; then
    if [ -n "$linked" ] && [ -f "$cache/$linked/.complete" ]; then
      src_version=${linked#"$name"-}
      return
    fi
    if ! has_deb_src; then add_deb_src; fi
    apt-get update -q >&2
    versions=$(known_source_versions "$name")
  fi
  for v in $versions; do
    if done_entry "$name" "$v"; then src_version=$v; return; fi
    # A version whose source could not be fetched lately is not asked for again for a day.
    local miss="$cache/.unfetchable-$name-$v"
    if [ -n "$(find "$miss" -mmin -1440 2>/dev/null)" ]; then continue; fi
    if (cd "$work" && apt-get source -q --only-source "$name=$v" >"$work/fetch.log" 2>&1); then
      src_version=$v
      src_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1)
      [ -n "$src_dir" ] || { echo "setup-windows: source of $name $v not unpacked" >&2; exit 1; }
      return
    fi
    log "source of $name $v cannot be fetched, trying an older version"
    touch "$miss"
    rm -rf "${work:?}"/*
  done
  echo "setup-windows: no source of $name could be fetched:" >&2
  cat "$work/fetch.log" >&2 2>/dev/null || true
  exit 1
}

mkdir -p "$cache"

# done_entry NAME VERSION: true when the cache already holds a complete build.
done_entry() { [ -f "$cache/$1-$2/.complete" ]; }
finish_entry() {
  local name=$1 version=$2 staged=$3
  touch "$staged/.complete"
  rm -rf "${cache:?}/$name-$version"
  mv "$staged" "$cache/$name-$version"
  link_entry "$name" "$version"
}
link_entry() { ln -sfn "$1-$2" "$cache/$1"; }
scratch() {
  local d
  d=$(mktemp -d "$cache/.work-$1.XXXXXX")
  printf '%s\n' "$d"
}
trap 'rm -rf "$cache"/.work-* "$cache"/.stage-*' EXIT

# --- OpenSSL ----------------------------------------------------------------------------------
work=$(scratch openssl)
resolve_source openssl "$work"
openssl_version=$src_version src=$src_dir
if [ -z "$src" ]; then
  link_entry openssl "$openssl_version"
else
  log "building OpenSSL $openssl_version for mingw64 (a few minutes)"
  start=$SECONDS
  stage=$cache/.stage-openssl
  rm -rf "$stage"
  (
    cd "$src"
    # Only the libraries are built (build_libs, install_dev): no programs, tests or manuals.
    ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$cache/openssl-$openssl_version" \
      --libdir=lib no-shared no-tests no-module no-legacy no-dso \
      -DWIN32_LEAN_AND_MEAN >"$work/configure.log" 2>&1 ||
      { tail -n 30 "$work/configure.log"; exit 1; }
    make -j"$jobs" build_libs >"$work/build.log" 2>&1 ||
      { tail -n 40 "$work/build.log"; exit 1; }
    make install_dev DESTDIR="$stage.d" >"$work/install.log" 2>&1 ||
      { tail -n 20 "$work/install.log"; exit 1; }
  )
  mv "$stage.d$cache/openssl-$openssl_version" "$stage"
  rm -rf "$stage.d"
  finish_entry openssl "$openssl_version" "$stage"
  rm -rf "$work"
  log "OpenSSL built in $((SECONDS - start)) s"
fi
rm -rf "$work"

# --- nlohmann json (header-only) --------------------------------------------------------------
json_version=$(pkg_version nlohmann-json3-dev)
if done_entry nlohmann-json "$json_version"; then
  link_entry nlohmann-json "$json_version"
else
  log "staging nlohmann json $json_version"
  stage=$cache/.stage-json
  rm -rf "$stage"
  mkdir -p "$stage/include" "$stage/share/cmake"
  cp -r /usr/include/nlohmann "$stage/include/"
  # The package files locate the headers relative to themselves, so they work from here.
  cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"
  finish_entry nlohmann-json "$json_version" "$stage"
fi

# --- cpp-httplib single header ------------------------------------------------------------------
# Debian's binary package splits httplib.h into a header and a library; the Windows build
# takes the upstream single header from the source package, with Debian's patches applied.
work=$(scratch httplib)
resolve_source cpp-httplib "$work"
httplib_version=$src_version src=$src_dir
if [ -z "$src" ]; then
  link_entry cpp-httplib "$httplib_version"
else
  log "staging cpp-httplib $httplib_version"
  [ -f "$src/httplib.h" ] || { echo "setup-windows: no httplib.h in $src" >&2; exit 1; }
  stage=$cache/.stage-httplib
  rm -rf "$stage"
  mkdir -p "$stage/include"
  cp "$src/httplib.h" "$stage/include/httplib.h"
  finish_entry cpp-httplib "$httplib_version" "$stage"
fi
rm -rf "$work"

# --- GoogleTest / GoogleMock ----------------------------------------------------------------------
gtest_version=$(pkg_version googletest)
if done_entry googletest "$gtest_version"; then
  link_entry googletest "$gtest_version"
else
  log "building GoogleTest $gtest_version with MinGW"
  start=$SECONDS
  work=$(scratch gtest)
  stage=$cache/.stage-gtest
  rm -rf "$stage"
  cmake -S /usr/src/googletest -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKORVANE_WIN_CACHE="$cache" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >"$work/configure.log" 2>&1 ||
    { tail -n 30 "$work/configure.log"; exit 1; }
  cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
  cmake --install "$work/build" >"$work/install.log" 2>&1 || { tail -n 20 "$work/install.log"; exit 1; }
  # The installed package files compute their prefix from their own place, so the staged tree
  # can move into the cache.
  finish_entry googletest "$gtest_version" "$stage"
  rm -rf "$work"
  log "GoogleTest built in $((SECONDS - start)) s"
fi

log "ready in $cache: openssl-$openssl_version nlohmann-json-$json_version" \
  "cpp-httplib-$httplib_version googletest-$gtest_version"
