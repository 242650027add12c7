#!/usr/bin/env bash
# The panel page in Chromium (Debian's package) driven by playwright-core (from npm, installed
# here into the build folder; it downloads no browser), against the korvane program of the
# ASan build and a control plane on loopback; then the file drop between two korvane clients in
# network namespaces with korvane-control (as root; skipped with the reason otherwise).
# Screenshots land in build/asan/browser-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KORVANE_BUILD:-build/asan}
node_dir=$root/build/browser-node

cmake --build "$build" --target korvane korvane-browser-control korvane-control >/dev/null
if [ ! -f "$node_dir/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$node_dir"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$node_dir" --no-audit --no-fund --silent playwright-core@1.57.0
fi
KORVANE=$root/$build/src/cmd/korvane/korvane \
CONTROL=$root/$build/tests/browser/korvane-browser-control \
KORVANE_CONTROL=$root/$build/tools/korvane-control/korvane-control \
PLAYWRIGHT=$node_dir/node_modules/playwright-core \
ARTIFACTS=$root/$build/browser-artifacts \
ASAN_OPTIONS=detect_leaks=1 \
  node --test --test-concurrency=1 tests/browser/panel.test.mjs tests/browser/filedrop.test.mjs
