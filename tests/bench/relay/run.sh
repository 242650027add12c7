#!/usr/bin/env bash
# A relayed path against a direct one, in one run: korvane-control and coturn in a router
# namespace, two korvane clients behind home routers that keep their ports (they meet
# directly), two behind routers that pick a new port for every destination (they meet
# through coturn), and two more such whose networks let no UDP reach the relay (they meet
# through coturn over TCP), all in network namespaces (scripts/lib/mesh.sh). For each pair: the seconds
# from both being connected to the first ping through the tunnel, single-stream TCP with iperf3
# each way, and the ping round trip. Prints figures; never fails on one.
#
#   tests/bench/relay/run.sh [korvane-control korvane]
# Without programs it builds both in Release under build/release. Needs root, /dev/net/tun and
# turnserver. BENCH_SECONDS sets the length of each transfer (10).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
kc=${1:-}
kv=${2:-}
seconds=${BENCH_SECONDS:-10}
if [ -z "$kc" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target korvane korvane-control >/dev/null
  kc=$root/build/release/tools/korvane-control/korvane-control
  kv=$root/build/release/src/cmd/korvane/korvane
fi
[ "$(id -u)" = 0 ] || { echo "bench: needs root"; exit 1; }
for t in ip nft curl iperf3 ping python3 turnserver; do command -v "$t" >/dev/null || { echo "bench: needs $t"; exit 1; }; done

# shellcheck source=scripts/lib/mesh.sh
. "$root/scripts/lib/mesh.sh"
mesh_init kb "$kc" "$kv"
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }
path_of() {
  mesh_panel "$1" api/status | python3 -c '
import json, sys
for d in json.load(sys.stdin)["devices"]:
    if d["name"] == sys.argv[1]: print(d.get("path", ""))' "$2"
}
login() {
  mesh_panel "$1" api/login "{\"username\":\"bench\",\"password\":\"pw-bench\",\"name\":\"d$1\",\"invite_code\":\"\"}" |
    grep -q '"ok"' || { echo "bench: client $1 could not sign in"; exit 1; }
}
declare -A result

measure() {  # measure <key> <n> <m>
  local key=$1 n=$2 m=$3 start ip
  login "$n"; login "$m"
  for c in "$n" "$m"; do mesh_wait "client $c connected" connected "$c" || exit 1; done
  ip=$(mesh_field "$m" virtual_ip)
  start=$(date +%s%N)
  until in_ns "$n" ping -c 1 -W 1 "$ip" >/dev/null 2>&1; do
    [ $(( ($(date +%s%N) - start) / 1000000000 )) -lt 90 ] || { echo "bench: no ping $n -> $m"; exit 1; }
  done
  result[$key,first]=$(( ($(date +%s%N) - start) / 1000000 ))
  result[$key,path]=$(path_of "$n" "d$m")
  for dir in up down; do
    local flag=""
    [ "$dir" = down ] && flag=-R
    in_ns "$m" iperf3 -s -1 -D -B "$ip" >/dev/null
    sleep 0.3
    in_ns "$n" iperf3 -c "$ip" -t "$seconds" $flag -J >"$mtmp/iperf.json"
    result[$key,$dir]=$(python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e6))' "$mtmp/iperf.json")
  done
  result[$key,ping]=$(in_ns "$n" ping -c 20 -i 0.05 -q "$ip" | awk -F/ '/^rtt/ { print $5 }')
}

mesh_control relay || { echo "bench: korvane-control or coturn did not start"; exit 1; }
mesh_account bench pw-bench
mesh_client_nat 1 cone
mesh_client_nat 2 cone
mesh_client_nat 3 symmetric
mesh_client_nat 4 symmetric
measure direct 1 2
measure relayed 3 4
relay_ip=${relay_url#turn:}
relay_ip=${relay_ip%:*}
for n in 5 6; do
  mesh_client_nat "$n" symmetric
  echo "table ip norelayudp { chain out { type filter hook forward priority -10; ip daddr $relay_ip meta l4proto udp drop; }; }" |
    in_ns "H$n" nft -f -
done
measure tcp 5 6

ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# Ratios are against the direct path.
printf '%-34s %16s %16s %8s %16s %8s\n' figure direct relayed ratio "relayed over TCP" ratio
printf '%-34s %16s %16s %8s %16s\n' "path in the panel" "${result[direct,path]}" "${result[relayed,path]}" "" "${result[tcp,path]}"
printf '%-34s %16s %16s %8s %16s\n' "both connected to first ping (ms)" "${result[direct,first]}" "${result[relayed,first]}" "" "${result[tcp,first]}"
for dir in up down; do
  label="TCP one way (Mbit/s)"
  [ "$dir" = down ] && label="TCP the other way (Mbit/s)"
  printf '%-34s %16s %16s %8s %16s %8s\n' "$label" "${result[direct,$dir]}" "${result[relayed,$dir]}" \
    "$(ratio "${result[relayed,$dir]}" "${result[direct,$dir]}")" "${result[tcp,$dir]}" "$(ratio "${result[tcp,$dir]}" "${result[direct,$dir]}")"
done
printf '%-34s %16s %16s %8s %16s\n' "ping round trip (ms)" "${result[direct,ping]}" "${result[relayed,ping]}" "" "${result[tcp,ping]}"
