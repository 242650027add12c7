#!/usr/bin/env bash
# Installs what the Linux build, its tests and its benchmarks need, from Debian's packages.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libidn2-dev libunistring-dev zlib1g-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 iputils-ping wireguard-tools wireguard-go iperf3 dnsutils procps openssl nftables curl python3
  dnsperf dnsmasq-base socat
  chromium
)

missing=()
# Node and npm drive the panel's browser tests; a machine may already carry them from elsewhere.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
