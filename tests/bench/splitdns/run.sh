#!/usr/bin/env bash
# Lookups through the system resolver: a ".tsaly" name, which systemd-resolved sends to the mesh
# responder on a link's routing-only domain (set with the same resolvectl calls as the client's),
# against a name that resolved's normal server answers (dnsmasq), in one network namespace with
# resolved started for the run (scripts/lib/resolved.sh; no cache, so every lookup reaches its
# server). Two measures, in alternating rounds: dnsperf against resolved's stub (one query at a
# time: the latency a program sees; then 20 at a time: the rate), and `getent hosts` in a loop
# (glibc's whole path, a process each). Prints both sides and their ratios. Fails when a tool is
# missing or an answer is wrong, never because of a time. Not run by CI.
#   tests/bench/splitdns/run.sh [SECONDS_PER_ROUND] [ROUNDS]      (defaults: 5, 2)
# KORVANE_BENCH_BUILD names the release build folder (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
secs=${1:-5}
rounds=${2:-2}
names=500
build=${KORVANE_BENCH_BUILD:-$root/build/bench}

# shellcheck source=scripts/lib/resolved.sh
. scripts/lib/resolved.sh
[ "$(id -u)" = 0 ] || { echo "splitdns bench: needs root for a network namespace" >&2; exit 1; }
for tool in dnsperf dnsmasq getent ip; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "splitdns bench: $tool is missing" >&2; exit 1; }
done
resolved_find >&2 || exit 1
dnsmasq_bin=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)

echo "splitdns bench: building the responder (release) in $build"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF >"$build.log" 2>&1 ||
  ! cmake --build "$build" --target meshdns_bench_server -j 2 >>"$build.log" 2>&1; then
  tail -n 30 "$build.log" >&2
  echo "splitdns bench: build failed (log: $build.log)" >&2
  exit 1
fi
server_bin=$(find "$build" -name meshdns_bench_server -type f -perm -u+x | head -n 1)

ns=ksdnsbench$$
work=$(mktemp -d)
busdir=$(mktemp -d /tmp/ksbenchbus.XXXXXX)
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}" "${resolved_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns" "$work" "$busdir"
}
trap cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }

ip netns add "$ns"
in_ns ip link set lo up
# The tunnel's stand-in: a link that is up with a carrier, as the client's tunnel is.
in_ns ip link add tun0 type veth peer name tun0p
in_ns ip addr add 100.64.0.1/32 dev tun0
in_ns ip link set tun0 up
in_ns ip link set tun0p up
in_ns ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
mkdir -p "/etc/netns/$ns"
echo "nameserver 127.0.0.53" >"/etc/netns/$ns/resolv.conf"

# The same names for both servers, each under its own suffix.
for ((i = 1; i <= names; i++)); do echo "100.64.$((i / 250)).$((i % 250 + 1)) host-$i.tsaly"; done >"$work/mesh.hosts"
sed 's/\.tsaly$/.example/' "$work/mesh.hosts" >"$work/normal.hosts"
awk '{ print $2 " A" }' "$work/mesh.hosts" | shuf --random-source=<(yes) >"$work/mesh.queries"
sed 's/\.tsaly /.example /' "$work/mesh.queries" >"$work/normal.queries"

in_ns "$server_bin" "$work/mesh.hosts" 53 >"$work/ours.log" 2>&1 &
pids+=($!)
in_ns "$dnsmasq_bin" --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
  --addn-hosts="$work/normal.hosts" --local=/example/ --listen-address=127.0.0.2 --bind-interfaces \
  --port=53 --user=root --pid-file="$work/dnsmasq.pid" >"$work/dnsmasq.log" 2>&1 &
pids+=($!)
resolved_start "$ns" 127.0.0.2 "$busdir" >&2 || exit 1
resolved_ctl "$ns" domain tun0 '~tsaly'
resolved_ctl "$ns" default-route tun0 false
resolved_ctl "$ns" dns tun0 127.0.0.1

check() {
  local name=$1 want=$2 got
  for _ in $(seq 50); do
    got=$(in_ns getent hosts "$name" | awk '{print $1}' || true)
    [ "$got" = "$want" ] && return 0
    sleep 0.1
  done
  echo "splitdns bench: $name resolves to '$got', not $want" >&2
  tail -n 20 "$busdir/resolved.log" "$work/ours.log" "$work/dnsmasq.log" >&2
  exit 1
}
check host-7.tsaly 100.64.0.8
check host-7.example 100.64.0.8

# dnsperf through the stub; prints "qps avg_latency_ms". Every query must be answered NOERROR.
perf() {
  local file=$1 who=$2 clients=$3 out qps lat completed noerror lost
  out=$(in_ns dnsperf -s 127.0.0.53 -p 53 -d "$file" -l "$secs" -c "$clients" -q "$clients" -t 2 2>&1)
  qps=$(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' <<<"$out")
  lat=$(sed -n 's/^ *Average Latency (s): *\([0-9.]*\).*/\1/p' <<<"$out")
  completed=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out")
  lost=$(sed -n 's/^ *Queries lost: *\([0-9]*\).*/\1/p' <<<"$out")
  noerror=$(sed -n 's/^ *Response codes: *NOERROR \([0-9]*\) .*/\1/p' <<<"$out")
  if [ -z "$qps" ] || [ "${noerror:-x}" != "$completed" ] || [ "$lost" != 0 ]; then
    echo "splitdns bench: $who lost or failed answers:" >&2
    grep -v '^\[Timeout\]' <<<"$out" >&2
    exit 1
  fi
  awk -v q="$qps" -v l="$lat" 'BEGIN { printf "%.0f %.3f\n", q, l * 1000 }'
}

# n getent lookups of the file's names in turn; prints the mean milliseconds per lookup.
getents() {
  local file=$1 n=300 start end
  start=$(date +%s%N)
  in_ns bash -c 'head -n "$1" "$2" | while read -r name _; do getent hosts "$name" >/dev/null || exit 1; done' _ "$n" "$file" ||
    { echo "splitdns bench: a getent lookup failed ($file)" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" -v n="$n" 'BEGIN { printf "%.3f\n", (b - a) / n / 1e6 }'
}

echo "splitdns bench: $names names each, resolved without cache, $rounds rounds of ${secs}s per dnsperf measure; load: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A sum
for key in mesh1q mesh1l mesh20q normal1q normal1l normal20q meshg normalg; do sum[$key]=0; done
add() { sum[$1]=$(awk -v a="${sum[$1]}" -v b="$2" 'BEGIN { print a + b }'); }
for ((r = 1; r <= rounds; r++)); do
  # Each side goes first in every other round, so neither always meets a warmer machine.
  order="mesh normal"
  [ $((r % 2)) = 1 ] || order="normal mesh"
  for side in $order; do
    read -r q1 l < <(perf "$work/$side.queries" "$side" 1)
    add "${side}1q" "$q1"; add "${side}1l" "$l"
    read -r q20 _ < <(perf "$work/$side.queries" "$side" 20)
    add "${side}20q" "$q20"
    g=$(getents "$work/$side.queries")
    add "${side}g" "$g"
    printf '  round %d %-6s one at a time %7.0f q/s, %.3f ms; 20 at a time %7.0f q/s; getent %.3f ms\n' \
      "$r" "$side" "$q1" "$l" "$q20" "$g" >&2
  done
done
awk -v n="$rounds" -v m1q="${sum[mesh1q]}" -v m1l="${sum[mesh1l]}" -v m20="${sum[mesh20q]}" -v mg="${sum[meshg]}" \
  -v o1q="${sum[normal1q]}" -v o1l="${sum[normal1l]}" -v o20="${sum[normal20q]}" -v og="${sum[normalg]}" 'BEGIN {
  printf "through resolved, .tsaly (mesh responder) vs .example (normal server, dnsmasq):\n"
  printf "  one at a time: %.3f ms vs %.3f ms per lookup (ratio normal/mesh %.2f, goal >= 1)\n", m1l / n, o1l / n, o1l / m1l
  printf "  20 at a time:  %.0f vs %.0f lookups/s (ratio mesh/normal %.2f, goal >= 1)\n", m20 / n, o20 / n, m20 / o20
  printf "  getent hosts:  %.3f ms vs %.3f ms per lookup (ratio normal/mesh %.2f, goal >= 1)\n", mg / n, og / n, og / mg
}'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
