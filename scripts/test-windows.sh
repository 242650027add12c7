#!/usr/bin/env bash
# The Windows x64 build, cross-compiled with MinGW-w64, and its unit tests run under Wine:
# prepares the toolchain and libraries (scripts/setup-windows.sh), configures build/win with
# cmake/mingw-w64-x86_64.cmake, builds every module, and runs ctest, which starts each test
# program through Wine. Headless: Wine never needs a display for these console programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
build=${KORVANE_WIN_BUILD:-build/win}
cache=${KORVANE_WIN_CACHE:-/var/cache/korvane-win}

bash scripts/setup-windows.sh

# One Wine prefix for every run, kept beside the cached libraries; made once, quietly.
export WINEPREFIX=${KORVANE_WINEPREFIX:-$cache/wine-prefix}
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making the Wine prefix $WINEPREFIX"
  start=$SECONDS
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "test-windows: wineboot did not make $WINEPREFIX" >&2; exit 1; }
  echo "test-windows: Wine prefix ready in $((SECONDS - start)) s"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DKORVANE_WIN_CACHE="$cache" \
  -DKORVANE_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

# One wine server for the whole run instead of one started (and waited out) per program. The
# services Wine starts on first use are started here with no output of theirs: started by a
# test they would inherit its output pipe and keep ctest waiting for its end.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd.exe /c ver </dev/null >/dev/null 2>&1 || true
# Under Wine a UDP test program now and then never ends (seen with the mesh DNS tests, at varying
# places and even after every test passed; never on Linux): a program that hangs is stopped
# after two minutes and run once more, so Wine's hang costs minutes instead of the whole run,
# while a test that really fails still fails twice and turns the run red.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2
