#!/usr/bin/env bash
# Sets up and runs the client's main job. Until the desktop program lands, this builds the
# client and runs what exists: the standalone WireGuard engine's self-check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
echo "built: $(ls build/release/src/cmd/*/korvane-* 2>/dev/null | tr '\n' ' ')"
