#!/usr/bin/env bash
# Builds every libFuzzer target (named *_fuzz) with clang in build/fuzz and runs each for a
# short bounded time. FUZZ_SECONDS changes the time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}

# libstdc++ 12 offers std::expected only when the compiler reports C++20 concepts in full;
# clang 16 implements what it needs but still reports the older value, so it is raised here.
cxx=""
for c in clang++-16 clang++-17 clang++-18 clang++-19; do
  if command -v "$c" >/dev/null; then cxx=$c; break; fi
done
if [ -z "$cxx" ]; then
  echo "test-fuzz: needs clang 16 or newer (Debian package clang-16); skipping" >&2
  exit 0
fi
cc=${cxx/clang++/clang}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null

targets=$(ninja -C build/fuzz -t targets all | sed -n "s/^\([A-Za-z0-9_.-]*_fuzz\): .*/\1/p" | grep -v "^cmake_" | sort -u)
if [ -z "$targets" ]; then
  echo "test-fuzz: no fuzz targets"
  exit 0
fi
# shellcheck disable=SC2086
cmake --build build/fuzz -j "$(nproc)" --target $targets

status=0
for t in $targets; do
  bin=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n1)
  [ -n "$bin" ] || { echo "test-fuzz: $t was not built"; status=1; continue; }
  corpus=build/fuzz/corpus/$t
  mkdir -p "$corpus"
  echo "=== $t (${seconds}s)"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="build/fuzz/$t-" "$corpus" 2>build/fuzz/$t.log; then
    tail -n 40 "build/fuzz/$t.log"
    echo "test-fuzz: $t failed"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "build/fuzz/$t.log" | tail -n 2 || true
  fi
done
exit $status
