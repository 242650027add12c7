#!/usr/bin/env bash
# Throughput of korvane-wg against wireguard-go, both measured in this run: two network
# namespaces joined by veth, the same implementation at both ends, single-stream TCP with
# iperf3 for 10 s each way. Also prints CPU seconds per gigabit moved, the time from the
# first `wg set` to the first ping answer, idle RSS and idle CPU. Never fails on a figure.
#
#   tests/bench/engine-throughput/run.sh [path/to/korvane-wg]
# Without a path it builds korvane-wg in Release under build/release. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
kwg=${1:-}
seconds=${BENCH_SECONDS:-10}
if [ -z "$kwg" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target korvane-wg >/dev/null
  kwg=$root/build/release/src/cmd/korvane-wg/korvane-wg
fi
[ "$(id -u)" = 0 ] || { echo "bench: needs root"; exit 1; }
for tool in ip wg wireguard-go iperf3 ping python3; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool"; exit 1; }
done

# shellcheck source=scripts/lib/netns.sh
. "$root/scripts/lib/netns.sh"
netns_names kb
now_ns() { date +%s%N; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
wait_socket() {
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$1.sock" ] && return 0; sleep 0.1; done
  echo "bench: no socket for $1"; exit 1
}
start() {
  if [ "$2" = korvane ]; then
    ip netns exec "$1" "$kwg" -f "$3" >"$tmp/$3.log" 2>&1 &
  else
    ip netns exec "$1" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$3" >"$tmp/$3.log" 2>&1 &
  fi
  pids+=($!)
  wait_socket "$3"
}

declare -A result
hz=$(getconf CLK_TCK)

measure() {
  local impl=$1
  netns_up 192.168.78
  start "$nsA" "$impl" "$ifA"; local pa=${pids[-1]}
  start "$nsB" "$impl" "$ifB"; local pb=${pids[-1]}
  wg genkey >"$tmp/a.key"; wg genkey >"$tmp/b.key"
  local pubA pubB
  pubA=$(wg pubkey <"$tmp/a.key"); pubB=$(wg pubkey <"$tmp/b.key")
  inA ip addr add 10.78.0.1/24 dev "$ifA"; inB ip addr add 10.78.0.2/24 dev "$ifB"
  inA ip link set "$ifA" up; inB ip link set "$ifB" up

  local t0 t1
  t0=$(now_ns)
  inB wg set "$ifB" private-key "$tmp/b.key" listen-port 51820 peer "$pubA" allowed-ips 10.78.0.1/32
  inA wg set "$ifA" private-key "$tmp/a.key" listen-port 51820 peer "$pubB" allowed-ips 10.78.0.2/32 \
    endpoint 192.168.78.2:51820
  until inA ping -c 1 -W 1 -i 0.01 10.78.0.2 >/dev/null 2>&1; do :; done
  t1=$(now_ns)
  result[$impl,firstping]=$(( (t1 - t0) / 1000000 ))

  for dir in up down; do
    local flag="" c0 c1
    [ "$dir" = down ] && flag=-R
    inB iperf3 -s -1 -D -B 10.78.0.2 >/dev/null
    sleep 0.3
    c0=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
    inA iperf3 -c 10.78.0.2 -t "$seconds" $flag -J >"$tmp/iperf.json"
    c1=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
    local bps
    bps=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"])' "$tmp/iperf.json")
    result[$impl,$dir]=$(python3 -c "print(f'{$bps/1e6:.0f}')")
    # CPU seconds of both engines per gigabit carried.
    result[$impl,cpu$dir]=$(python3 -c "print(f'{($c1-$c0)/$hz / ($bps*$seconds/1e9):.2f}')")
  done

  sleep 3
  local i0 i1
  i0=$(cpu_ticks "$pa"); sleep 5; i1=$(cpu_ticks "$pa")
  result[$impl,idlecpu]=$(( i1 - i0 ))
  result[$impl,rss]=$(awk '/VmRSS/ { print $2 }' "/proc/$pa/status")

  kill "$pa" "$pb"; wait "$pa" "$pb" 2>/dev/null || true
  pids=()
  netns_down
}

measure wireguard-go
measure korvane

ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
printf '\n%-32s %14s %14s %8s\n' "figure" "korvane-wg" "wireguard-go" "ratio"
printf '%-32s %14s %14s %8s\n' "TCP A->B (Mbit/s)" "${result[korvane,up]}" "${result[wireguard-go,up]}" "$(ratio "${result[korvane,up]}" "${result[wireguard-go,up]}")"
printf '%-32s %14s %14s %8s\n' "TCP B->A (Mbit/s)" "${result[korvane,down]}" "${result[wireguard-go,down]}" "$(ratio "${result[korvane,down]}" "${result[wireguard-go,down]}")"
printf '%-32s %14s %14s\n' "CPU s per Gbit A->B (both ends)" "${result[korvane,cpuup]}" "${result[wireguard-go,cpuup]}"
printf '%-32s %14s %14s\n' "CPU s per Gbit B->A (both ends)" "${result[korvane,cpudown]}" "${result[wireguard-go,cpudown]}"
printf '%-32s %14s %14s\n' "first set to first ping (ms)" "${result[korvane,firstping]}" "${result[wireguard-go,firstping]}"
printf '%-32s %14s %14s\n' "idle RSS (KiB)" "${result[korvane,rss]}" "${result[wireguard-go,rss]}"
printf '%-32s %14s %14s\n' "idle CPU ticks in 5 s" "${result[korvane,idlecpu]}" "${result[wireguard-go,idlecpu]}"
