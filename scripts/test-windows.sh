#!/usr/bin/env bash
# The Windows x64 build, cross-compiled with MinGW-w64, and its unit tests run under Wine:
# prepares the toolchain and libraries (scripts/setup-windows.sh), configures build/win with
# cmake/mingw-w64-x86_64.cmake, builds every module, and runs ctest, which starts each test
# program through Wine. Headless: Wine never needs a display for these console programs; the
# few tests that open windows (label "gui") run afterwards on Xvfb (scripts/test-windows-gui.sh).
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
# A server already running for this prefix (another run on this machine) is fine too.
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd.exe /c ver </dev/null >/dev/null 2>&1 || true
wine schtasks /Query </dev/null >/dev/null 2>&1 || true  # the task scheduler, which a test uses
# Each program gets two minutes (the test time-out under WIN32) and one more run if it fails or
# hangs: Wine itself now and then fails to start a program. A test that really fails still fails
# twice and turns the run red. (The hangs once seen here were our own: std::stop_callback waits
# that can miss their wake-up with this compiler's library on Windows; see base/stop_wait.h.)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2 -LE gui

# The tests with windows and message boxes, on a virtual display.
wineserver -k 2>/dev/null || true
bash scripts/test-windows-gui.sh "$build"

# The installer: install, upgrade, uninstall, signatures (in a Wine prefix of its own).
bash scripts/test-windows-installer.sh "$build"
