#!/usr/bin/env bash
# Devices behind home routers, end to end: korvane-control and coturn in the router namespace,
# each client behind a NAT of its own (scripts/lib/mesh.sh, mesh_client_nat), everything done
# through the panels' HTTP API. Two devices behind routers that keep their ports (the common
# home router) find each other directly; so do two behind routers that forward the tunnel's
# port; two behind routers that pick a new port for every destination speak through coturn,
# within two heartbeats, and move to a direct path within about one once one of their routers
# forwards the port it mapped, while a TCP stream goes on.
# Needs root, /dev/net/tun, ip, nft, curl, ping, python3, turnserver, iperf3. Exit code 77: skipped.
set -euo pipefail
kc=${1:?usage: nat_e2e.sh korvane-control korvane}
kv=${2:?usage: nat_e2e.sh korvane-control korvane}

# shellcheck source=scripts/lib/mesh.sh
. "$(dirname "$0")/../../../scripts/lib/mesh.sh"
mesh_need_root nft curl ping python3 turnserver iperf3
fail() {
  echo "FAIL: $*"
  for f in "$mtmp"/*.log "$mtmp"/*.err "$mtmp"/c*/gui.log; do [ -s "$f" ] && { echo "  $f:"; tail -n 30 "$f" | sed 's/^/    /'; }; done
  exit 1
}
step() { echo "--- [${SECONDS}s] $*"; }
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }
login() {
  mesh_panel "$1" api/login "{\"username\":\"lin\",\"password\":\"pw-lin\",\"name\":\"$2\",\"invite_code\":\"\"}" | grep -q '"ok"' ||
    fail "client $1 could not sign in"
}
# Seconds until client $1 pings $2, or a failure after $3 seconds.
ping_within() {
  local start=$SECONDS
  until in_ns "$1" ping -c 1 -W 1 "$4" >/dev/null 2>&1; do
    [ $((SECONDS - start)) -lt "$3" ] || fail "client $1 cannot ping $2 ($4) within $3 s"
  done
  echo "client $1 reached $2 in $((SECONDS - start)) s"
}
# The path client $1's panel shows for device $2 ("直连 …", "中继 …", "未连通").
path_of() {
  mesh_panel "$1" api/status | python3 -c '
import json, sys
for d in json.load(sys.stdin)["devices"]:
    if d["name"] == sys.argv[1]: print(d.get("path", ""))' "$2"
}
# The path's first word in both panels of a pair must be $3.
paths_are() {  # paths_are <n> <m> <直连|中继>
  local a b
  a=$(path_of "$1" "d$2"); b=$(path_of "$2" "d$1")
  [[ $a == "$3 "* && $b == "$3 "* ]] || fail "the panels say \"$a\" and \"$b\", not $3"
  echo "panels: $a / $b"
}
# The longest run of pings (of $2 sent) that got no answer, in the output of ping in file $1.
longest_loss() {
  python3 - "$1" "$2" <<'PY'
import re, sys
got = set(int(m) for m in re.findall(r"icmp_seq=(\d+)", open(sys.argv[1]).read()))
run = worst = 0
for i in range(1, int(sys.argv[2]) + 1):
    run = 0 if i in got else run + 1
    worst = max(worst, run)
print(worst)
PY
}
# Both devices of a pair signed in and online, then each must reach the other.
pair() {  # pair <n> <m> [seconds]
  login "$1" "d$1"; login "$2" "d$2"
  for n in "$1" "$2"; do mesh_wait "client $n connected" connected "$n" || fail "client $n not connected"; done
  local a b
  a=$(mesh_field "$1" virtual_ip); b=$(mesh_field "$2" virtual_ip)
  ping_within "$1" "d$2" "${3:-20}" "$b"
  ping_within "$2" "d$1" 5 "$a"
}

# Two devices behind routers that pick a new port for every destination, on networks that let
# no UDP reach the relay (as some office firewalls do): each gives UDP up after a few
# unanswered requests and holds its allocation over TCP, and they meet through the relay.
case_relay_over_tcp() {
  local relay_ip=${relay_url#turn:} n
  relay_ip=${relay_ip%:*}
  step "no UDP reaches the relay from two routers that pick a new port for every destination: TURN over TCP"
  for n in 9 10; do
    mesh_client_nat "$n" symmetric || fail "client $n did not start"
    echo "table ip norelayudp { chain out { type filter hook forward priority -10; ip daddr $relay_ip meta l4proto udp drop; }; }" |
      in_ns "H$n" nft -f - || fail "could not block UDP to the relay behind router $n"
  done
  pair 9 10 45
  paths_are 9 10 中继
  for n in 9 10; do
    grep -q "relay: relayed address .* (over TCP)" "$mtmp/c$n/gui.log" || fail "client $n holds no allocation over TCP"
  done
}

mesh_init kn "$kc" "$kv"
step "control plane and relay; eight devices, each behind a home router"
mesh_control relay || fail "korvane-control or the relay did not start"
mesh_account lin pw-lin
mesh_client_nat 1 cone || fail "client 1 did not start"
mesh_client_nat 2 cone || fail "client 2 did not start"
mesh_client_nat 3 cone forward || fail "client 3 did not start"
mesh_client_nat 4 cone forward || fail "client 4 did not start"
mesh_client_nat 5 symmetric || fail "client 5 did not start"
mesh_client_nat 6 symmetric || fail "client 6 did not start"
mesh_client_nat 7 symmetric || fail "client 7 did not start"
mesh_client_nat 8 cone || fail "client 8 did not start"

step "two routers that forward the tunnel's port: each device dials the other's public address"
pair 3 4
paths_are 3 4 直连

step "two routers that keep the port: both open the way at once"
pair 1 2
paths_are 1 2 直连

step "a device behind NAT gains and loses an address while a peer pings it"
# Ten pings a second for eight seconds; the new address is registered at the next heartbeat
# and gone at the one after, and each peer's tunnel stays on the path its session uses.
in_ns 1 ping -c 80 -i 0.1 -W 1 "$(mesh_field 2 virtual_ip)" >"$mtmp/ping12" 2>&1 & pinger=$!
sleep 1
in_ns 2 ip addr add 192.168.2.3/24 dev "kh2$mid"
mesh_wait "client 2 to register its new address" grep -q "registered at .*192.168.2.3" "$mtmp/c2/gui.log" ||
  fail "client 2 did not register 192.168.2.3"
in_ns 2 ip addr del 192.168.2.3/24 dev "kh2$mid"
wait "$pinger" || true
lost=$(longest_loss "$mtmp/ping12" 80)
echo "longest run of lost pings: $lost"
[ "$lost" -le 10 ] || fail "the ping stopped for $lost tenths of a second"

# The public port client $1 registered for the tunnel (its mapping on its router), from its log.
mapped_port() {
  grep -o "registered at .*" "$mtmp/c$1/gui.log" | tail -1 | grep -o "10\.77\.$1\.2:[0-9]*" | head -1 | cut -d: -f2
}

step "two routers that pick a new port for every destination: the relay carries them"
# Every candidate at once, the relayed one last; both sides register their relayed address as
# soon as the relay gives it: within two heartbeats (5 s each).
pair 5 6 10
paths_are 5 6 中继

step "one of the two routers starts forwarding the port it mapped: the pair moves to the direct path under a TCP stream"
# A port forward for the mapping client 6 registered (what a user or UPnP would set up): nothing
# the devices learn changes, only that one direct candidate now answers, and only client 5's
# offers can reach it. Client 5 may know client 6 only by its relayed address, with no channel
# of its own to tell it that address is relayed: it must still offer the direct one.
in_ns 6 iperf3 -s -1 -p 5299 >"$mtmp/iperf-server" 2>&1 & iperf_server=$!
mpids+=("$iperf_server")
mesh_wait "iperf3 to listen in client 6" in_ns 6 sh -c 'ss -ltn | grep -q ":5299 "' || fail "iperf3 did not start"
in_ns 5 iperf3 -c "$(mesh_field 6 virtual_ip)" -p 5299 -t 12 -i 1 -b 20M --connect-timeout 5000 >"$mtmp/iperf" 2>&1 & iperf=$!
sleep 2
for n in 6; do
  port=$(mapped_port "$n")
  [ -n "$port" ] || fail "client $n registered no mapping on its router"
  in_ns "H$n" nft add rule ip homenat inbound iifname "km$n$mid" udp dport "$port" dnat to "192.168.$n.2:51820"
  echo "router $n forwards UDP $port to client $n"
done
start=$SECONDS
until [[ $(path_of 5 d6) == "直连 "* && $(path_of 6 d5) == "直连 "* ]]; do
  # One heartbeat and some slack for a loaded machine.
  [ $((SECONDS - start)) -lt 8 ] || fail "still \"$(path_of 5 d6)\" / \"$(path_of 6 d5)\" after $((SECONDS - start)) s"
  sleep 0.2
done
echo "moved to the direct path in $((SECONDS - start)) s"
paths_are 5 6 直连
wait "$iperf" || { cat "$mtmp/iperf"; fail "the TCP stream broke while the path moved"; }
grep -E "sec .* (sender|receiver)$" "$mtmp/iperf" | sed 's/^/  /'
stalls=$(grep -cE "^\[ *[0-9]+\] +[0-9.]+-[0-9.]+ +sec +0\.00 Bytes" "$mtmp/iperf" || true)
echo "seconds without data: $stalls"
[ "$stalls" -le 1 ] || { cat "$mtmp/iperf"; fail "the TCP stream stood still for $stalls seconds"; }

step "one router picks a new port for every destination, the other keeps it: they still meet"
pair 7 8 10
echo "panels: $(path_of 7 d8) / $(path_of 8 d7)"

case_relay_over_tcp

step "the relay stops while two devices talk directly: nothing of theirs is lost"
in_ns 1 ping -c 60 -i 0.1 -W 1 "$(mesh_field 2 virtual_ip)" >"$mtmp/ping12b" 2>&1 & pinger=$!
sleep 1
relay_stop
wait "$pinger" || true
lost=$(longest_loss "$mtmp/ping12b" 60)
echo "longest run of lost pings: $lost"
[ "$lost" -eq 0 ] || fail "the direct path lost $lost pings in a row when the relay stopped"
echo "PASS"
