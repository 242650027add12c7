#!/usr/bin/env bash
# The Windows tests that open windows and message boxes (ctest label "gui"), run under Wine on
# a virtual X display (Xvfb) so that nothing needs a screen. Called by scripts/test-windows.sh
# after the headless tests, with the same build folder and Wine prefix; also usable alone:
#   bash scripts/test-windows-gui.sh [build folder]
# Screenshots the tests take are kept as PNG files in <build>/gui-artefacts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${KORVANE_WIN_BUILD:-build/win}}
cache=${KORVANE_WIN_CACHE:-/var/cache/korvane-win}
export WINEPREFIX=${KORVANE_WINEPREFIX:-$cache/wine-prefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

for tool in Xvfb import convert; do
  command -v "$tool" >/dev/null || { echo "test-windows-gui: $tool is missing (scripts/setup-windows.sh installs it)" >&2; exit 1; }
done

artefacts=$PWD/$build/gui-artefacts
rm -rf "$artefacts"
mkdir -p "$artefacts"

# Wine programs started without a display (the headless run) must not serve this one: start a
# fresh wine server once the display is there.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

# shellcheck source=scripts/lib/wine_display.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/wine_display.sh"
cleanup() {
  wineserver -k 2>/dev/null || true
  stop_xvfb
}
trap cleanup EXIT
start_xvfb test-windows-gui
echo "test-windows-gui: Xvfb on $DISPLAY"

wineserver -p </dev/null >/dev/null 2>&1 || true  # one already running is fine
wine cmd.exe /c ver </dev/null >/dev/null 2>&1 || true
# The dialog fonts have no Chinese; let them borrow the glyphs of WenQuanYi Micro Hei.
link_cjk_fonts
KORVANE_GUI_ARTEFACTS=$(winepath -w "$artefacts" 2>/dev/null)
export KORVANE_GUI_ARTEFACTS

# Screenshots on request: a test writes <name>.request into the folder and waits for
# <name>.done; the picture is taken once the screen has stopped changing (a box paints its
# parts one after another), at most 10 s after the request.
take_screenshots() {
  shopt -s nullglob
  while :; do
    for request in "$artefacts"/*.request; do
      local name=${request%.request} previous="" sum
      for _ in $(seq 1 40); do
        import -display "$DISPLAY" -window root "ppm:$name.ppm" 2>/dev/null || break
        sum=$(md5sum <"$name.ppm")
        [ "$sum" = "$previous" ] && break
        previous=$sum
        sleep 0.25
      done
      convert "$name.ppm" "$name.png" 2>/dev/null || true
      rm -f "$name.ppm" "$request"
      touch "$name.done"
    done
    sleep 0.1
  done
}
take_screenshots &
shooter=$!

status=0
ctest --test-dir "$build" -L gui --output-on-failure --repeat until-pass:2 || status=$?
kill "$shooter" 2>/dev/null || true
wait "$shooter" 2>/dev/null || true
rm -f "$artefacts"/*.done
ls "$artefacts"/*.png 2>/dev/null | sed 's/^/test-windows-gui: screenshot /' || true
exit $status
