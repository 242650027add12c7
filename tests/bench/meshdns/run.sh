#!/usr/bin/env bash
# Query rate of the mesh DNS responder against dnsmasq answering the same names from a hosts
# file, both measured in this run with dnsperf over loopback, in alternating rounds. Prints
# both rates and their ratio. Fails when a tool is missing or an answer was lost or wrong,
# never because of a rate. Not run by CI.
#   tests/bench/meshdns/run.sh [SECONDS_PER_ROUND] [ROUNDS]      (defaults: 10, 2)
# KORVANE_BENCH_BUILD names the release build folder (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
secs=${1:-10}
rounds=${2:-2}
names=1000
build=${KORVANE_BENCH_BUILD:-$root/build/bench}
ours_port=${KORVANE_BENCH_DNS_PORT:-25353}
rival_port=$((ours_port + 1))

for tool in dnsperf dnsmasq; do
  if ! command -v "$tool" >/dev/null 2>&1 && ! [ -x "/usr/sbin/$tool" ]; then
    echo "meshdns bench: $tool is missing (scripts/setup.sh installs dnsperf and dnsmasq-base)" >&2
    exit 1
  fi
done
dnsmasq_bin=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)

echo "meshdns bench: building the responder (release) in $build"
# -O2: GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string, which -Werror stops.
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF >"$build.log" 2>&1 ||
  ! cmake --build "$build" --target meshdns_bench_server -j 2 >>"$build.log" 2>&1; then
  tail -n 30 "$build.log" >&2
  echo "meshdns bench: build failed (log: $build.log)" >&2
  exit 1
fi
server_bin=$(find "$build" -name meshdns_bench_server -type f -perm -u+x | head -n 1)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same names for both, in hosts-file form; queries in a fixed shuffled order.
for ((i = 1; i <= names; i++)); do
  echo "100.64.$((i / 250)).$((i % 250 + 1)) host-$i.tsaly"
done >"$work/hosts"
awk '{ print $2 " A" }' "$work/hosts" | shuf --random-source=<(yes) >"$work/queries"

"$server_bin" "$work/hosts" "$ours_port" >"$work/ours.log" 2>&1 &
pids+=($!)
"$dnsmasq_bin" --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
  --addn-hosts="$work/hosts" --local=/tsaly/ --listen-address=127.0.0.1 --bind-interfaces \
  --port="$rival_port" --user="$(id -un)" --pid-file="$work/dnsmasq.pid" >"$work/dnsmasq.log" 2>&1 &
pids+=($!)

# Both must answer a known name correctly before any measuring.
check() {
  local port=$1 who=$2 got
  for _ in $(seq 50); do
    got=$(dig @127.0.0.1 -p "$port" +short +tries=1 +time=1 host-7.tsaly A 2>/dev/null || true)
    [ "$got" = "100.64.0.8" ] && return 0
    sleep 0.1
  done
  echo "meshdns bench: $who does not answer on port $port (got '$got')" >&2
  cat "$work/ours.log" "$work/dnsmasq.log" >&2
  exit 1
}
check "$ours_port" "our responder"
check "$rival_port" "dnsmasq"

# One dnsperf round; prints the query rate. Our responder must lose nothing and answer every
# query with NOERROR; dnsmasq's losses are only reported.
measure() {
  local port=$1 who=$2 strict=$3 out qps lost noerror completed
  out=$(dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$secs" -c 4 -T 2 -q 200 -t 2 2>&1)
  qps=$(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' <<<"$out")
  completed=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' <<<"$out")
  lost=$(sed -n 's/^ *Queries lost: *\([0-9]*\).*/\1/p' <<<"$out")
  noerror=$(sed -n 's/^ *Response codes: *NOERROR \([0-9]*\) .*/\1/p' <<<"$out")
  if [ -z "$qps" ] || [ -z "$lost" ] || [ "${noerror:-x}" != "$completed" ] ||
    { [ "$strict" = strict ] && [ "$lost" != 0 ]; }; then
    echo "meshdns bench: $who lost or failed answers:" >&2
    grep -v '^\[Timeout\]' <<<"$out" >&2
    exit 1
  fi
  printf '  %-8s %10.0f queries/s  (%s answered with NOERROR, %s lost)\n' "$who" "$qps" "$completed" "$lost" >&2
  echo "$qps"
}

echo "meshdns bench: $names names, dnsperf -c 4 -T 2 -q 200, $rounds rounds of ${secs}s each"
ours_total=0
rival_total=0
for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  q=$(measure "$ours_port" "meshdns" strict)
  ours_total=$(awk -v a="$ours_total" -v b="$q" 'BEGIN { print a + b }')
  q=$(measure "$rival_port" "dnsmasq" lenient)
  rival_total=$(awk -v a="$rival_total" -v b="$q" 'BEGIN { print a + b }')
done
awk -v o="$ours_total" -v d="$rival_total" -v n="$rounds" 'BEGIN {
  printf "meshdns: %.0f queries/s   dnsmasq: %.0f queries/s   ratio meshdns/dnsmasq: %.2f (goal >= 1)\n", o / n, d / n, o / d
}'
