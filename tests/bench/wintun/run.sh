#!/usr/bin/env bash
# Packets per second from a packet device through our engine into a second engine over
# loopback: the Wintun device over the stand-in wintun.dll under Wine, against a memory device
# on Linux, both measured in this run with the same program. Prints both rates and their
# ratio; informative only (Wine's own costs weigh on the Windows figure). Not run by CI.
#   tests/bench/wintun/run.sh [PACKETS] [SIZE]     (defaults: 100000, 1280)
# KORVANE_BENCH_BUILD and KORVANE_BENCH_WIN_BUILD name the release build folders.
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
packets=${1:-100000}
size=${2:-1280}
linux=${KORVANE_BENCH_BUILD:-$root/build/bench}
win=${KORVANE_BENCH_WIN_BUILD:-$root/build/bench-win}
cache=${KORVANE_WIN_CACHE:-/var/cache/korvane-win}

echo "wintun bench: building device_bench (release) in $linux and $win"
# -O2: GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string, which -Werror stops.
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF >"$linux.log" 2>&1
cmake --build "$linux" --target device_bench -j 2 >>"$linux.log" 2>&1
bash scripts/setup-windows.sh >/dev/null
cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DKORVANE_WIN_CACHE="$cache" \
  -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF >"$win.log" 2>&1
cmake --build "$win" --target device_bench -j 2 >>"$win.log" 2>&1

export WINEPREFIX=${KORVANE_WINEPREFIX:-$cache/wine-prefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
ours=$(wine "$win/tests/bench/wintun/device_bench.exe" "$packets" "$size" | tr -d '\r')
rival=$("$linux/tests/bench/wintun/device_bench" "$packets" "$size")
echo "windows (wine): $ours"
echo "linux:          $rival"
pps() { sed -n 's/.* pps=\([0-9]*\).*/\1/p' <<<"$1"; }
awk -v w="$(pps "$ours")" -v l="$(pps "$rival")" 'BEGIN { if (l > 0) printf "ratio windows/linux: %.2f\n", w / l }'
