#!/usr/bin/env bash
# The whole system end to end: korvane-control in a router namespace and three korvane
# clients in namespaces of their own, everything done through the panels' HTTP API as the
# page does it. Two accounts; three devices sign in; pings between devices of one network; an
# invite moves a device of the other account into that network; mesh DNS names answer at each
# device; korvane-control restarts and the clients recover on their own; a client killed with
# SIGKILL comes back with its identity and address; sign-out removes the tunnel.
# Needs root, /dev/net/tun, ip, nft, curl, dig, ping, python3. Exit code 77 means skipped.
set -euo pipefail
kc=${1:?usage: mesh_e2e.sh korvane-control korvane}
kv=${2:?usage: mesh_e2e.sh korvane-control korvane}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for t in ip nft curl dig ping python3; do command -v "$t" >/dev/null || skip "needs $t"; done
ip netns add "kmprobe$$" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "kmprobe$$"

# shellcheck source=scripts/lib/mesh.sh
. "$(dirname "$0")/../../../scripts/lib/mesh.sh"
mesh_init km "$kc" "$kv"
fail() {
  echo "FAIL: $*"
  for f in "$mtmp"/*.log "$mtmp"/*.err "$mtmp"/c*/gui.log; do [ -s "$f" ] && { echo "  $f:"; tail -n 30 "$f" | sed 's/^/    /'; }; done
  exit 1
}
step() { echo "--- $*"; }
ip_of() { mesh_field "$1" virtual_ip; }
pings() { mesh_wait "ping $2 from client $1" in_ns "$1" ping -c 1 -W 1 "$2" || fail "client $1 cannot ping $2"; }
# The status document words the phase for the page: "已连接" is connected.
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }

step "control plane and accounts"
mesh_control || fail "korvane-control did not start"
mesh_account lin pw-lin
mesh_account mei pw-mei

step "three clients sign in through their panels"
for n in 1 2 3; do mesh_client "$n" || fail "client $n did not start"; done
mesh_panel 1 api/login '{"username":"lin","password":"pw-lin","name":"alpha","invite_code":""}' | grep -q '"ok"' || fail "alpha sign-in"
mesh_panel 2 api/login '{"username":"lin","password":"pw-lin","name":"beta","invite_code":""}' | grep -q '"ok"' || fail "beta sign-in"
mesh_panel 3 api/login '{"username":"mei","password":"pw-mei","name":"gamma","invite_code":""}' | grep -q '"ok"' || fail "gamma sign-in"
for n in 1 2 3; do mesh_wait "client $n connected" connected "$n" || { mesh_panel "$n" api/status; fail "client $n not connected"; }; done
ip1=$(ip_of 1); ip2=$(ip_of 2); ip3=$(ip_of 3)
echo "alpha $ip1, beta $ip2, gamma $ip3"
[ "$ip1" != "$ip2" ] && [ "$ip2" != "$ip3" ] && [ "$ip1" != "$ip3" ] || fail "addresses are not distinct"

step "pings inside lin's network"
pings 1 "$ip2"; pings 2 "$ip1"

step "an invite from lin, accepted by mei's device"
code=$(mesh_panel 1 api/invite '{}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["invite_code"])')
[ -n "$code" ] || fail "no invite code"
mesh_panel 3 api/accept-invite "{\"invite_code\":\"$code\"}" >/dev/null
in_lin() { [ "$(mesh_field 3 network_name)" = "lin 的网络" ]; }
mesh_wait "gamma in lin's network" in_lin || fail "gamma did not move to lin's network"
mesh_wait "gamma connected again" connected 3 || fail "gamma not connected after the switch"
[ "$(ip_of 3)" = "$ip3" ] || fail "gamma's address changed with the network"
for a in 1 2 3; do for b in 1 2 3; do
  [ "$a" = "$b" ] && continue
  eval "pings $a \"\$ip$b\""
done; done

step "mesh DNS names at every device"
for n in 1 2 3; do
  mesh_panel "$n" api/features '{"magic_dns":true,"provide_exit":false,"use_exit":"","advertise":[]}' >/dev/null
done
for n in 1 2 3; do
  addr=""
  for _ in $(seq 60); do addr=$(mesh_field "$n" dns_addr); [ -n "$addr" ] && [ "$addr" != None ] && break; sleep 0.5; done
  [ -n "$addr" ] && [ "$addr" != None ] || fail "client $n has no DNS responder"
  host=${addr%:*}; port=${addr##*:}
  for pair in "alpha:$ip1" "beta:$ip2" "gamma:$ip3"; do
    name=${pair%%:*}; want=${pair#*:}
    got=$(in_ns "$n" dig +short +time=2 +tries=3 -p "$port" "@$host" "$name.tsaly" A)
    [ "$got" = "$want" ] || fail "client $n resolves $name.tsaly to '$got', not $want"
  done
done

step "korvane-control restarts; the clients recover with no user action"
mesh_restart_control || fail "korvane-control did not come back"
pings 1 "$ip3"
for n in 1 2 3; do connected "$n" || fail "client $n lost its connection over the restart"; done

step "a client killed with SIGKILL comes back as itself"
kill -9 "${cpid[2]}"; wait "${cpid[2]}" 2>/dev/null || true
mesh_start_client 2 || fail "beta did not start again"
# A client starting with a saved sign-in and no running tunnel waits for the user's "connect".
[ "$(mesh_field 2 logged_in)" = True ] || fail "beta lost its sign-in"
mesh_panel 2 api/connect '{}' >/dev/null
mesh_wait "beta connected after its restart" connected 2 || fail "beta not connected after its restart"
[ "$(ip_of 2)" = "$ip2" ] || fail "beta came back with another address"
pings 1 "$ip2"

step "sign-out removes the tunnel"
mesh_panel 3 api/logout '{}' >/dev/null
no_tunnel() { ! in_ns 3 ip link show korvane0; }
mesh_wait "gamma's tunnel gone" no_tunnel || fail "korvane0 still in gamma's namespace"
[ "$(mesh_field 3 logged_in)" = False ] || fail "gamma is not signed out"

echo "mesh end to end: all checks passed"
