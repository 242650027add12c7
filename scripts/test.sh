#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the Linux tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (network-namespace tests included when run as root), the
# concurrency tests under ThreadSanitizer, the fuzz targets for a short time, and the
# Windows cross-build with its unit tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

step() { printf '\n=== %s\n' "$*"; }

step "Linux build and tests (ASan+UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE concurrency-only

step "Panel page in Chromium"
bash scripts/test-browser.sh

step "Concurrency tests (TSan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=thread >/dev/null
tsan_targets=$(ctest --test-dir build/asan -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$tsan_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build/tsan -j "$jobs" --target $tsan_targets
  TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" ctest --test-dir build/tsan --output-on-failure -L concurrency
fi

for extra in scripts/test-fuzz.sh scripts/test-windows.sh; do
  if [ -f "$extra" ]; then
    step "$extra"
    bash "$extra"
  fi
done

echo
echo "all tests passed"
