#!/usr/bin/env bash
# The whole system end to end: korvane-control in a router namespace and three korvane
# clients in namespaces of their own, everything done through the panels' HTTP API as the
# page does it. Two accounts; three devices sign in; pings between devices of one network; an
# invite moves a device of the other account into that network; a fourth device joining leaves
# the others' sessions and traffic counters standing; mesh DNS names answer at each device;
# one device offers itself as exit node to an outside namespace and another uses it; a subnet
# behind one device is reached from another; the control plane stops for 30 seconds
# (tunnels, names and a file drop keep working, the panels show the sync error, and recover on
# their own), answers garbage, and answers past the client's time-out; a device moving to
# another network is dropped by its old peers within two heartbeats; a client killed with
# SIGKILL comes back with its identity and address; sign-out removes the tunnel.
# Needs root, /dev/net/tun, ip, nft, curl, dig, ping, python3. Exit code 77 means skipped.
set -euo pipefail
kc=${1:?usage: mesh_e2e.sh korvane-control korvane}
kv=${2:?usage: mesh_e2e.sh korvane-control korvane}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for t in ip nft curl dig ping python3 cmp; do command -v "$t" >/dev/null || skip "needs $t"; done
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
step() { echo "--- [${SECONDS}s] $*"; }
json() { python3 -c 'import json,sys; v=json.load(sys.stdin); exec(sys.argv[1])' "$1"; }
ip_of() { mesh_field "$1" virtual_ip; }
pings() { mesh_wait "ping $2 from client $1" in_ns "$1" ping -c 1 -W 1 "$2" || fail "client $1 cannot ping $2"; }
no_ping() { ! in_ns "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1 || fail "client $1 reaches $2 ($3)"; }
# The status document words the phase for the page: "已连接" is connected.
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }
# What the panel shows under the status line: the last action's error, else the sync error.
message_is() { [ "$(mesh_field "$1" message)" = "$2" ]; }
feature() { mesh_panel "$1" api/features "$2" | grep -q '"ok"' || fail "client $1 refused features $2"; }
unreachable="连不上控制面。请检查地址和网络后再试。"

step "control plane, accounts, and the outside: a namespace behind beta and a subnet behind gamma"
mesh_control || fail "korvane-control did not start"
mesh_account lin pw-lin
mesh_account mei pw-mei
for n in 1 2 3; do mesh_client "$n" || fail "client $n did not start"; done
# X stands for the internet: 198.51.100.1, reached from the mesh only through beta, and with
# no route back to the mesh or the other clients, so an answer comes back only when beta
# masquerades. S is a small network behind gamma, with no route back either.
mesh_ns X
mesh_link 2 10.99.0.2/24 X 10.99.0.1/24 "kx$mid"
in_ns X ip addr add 198.51.100.1/32 dev lo
in_ns 2 ip route add 10.76.0.0/15 via 10.77.2.1
in_ns 2 ip route replace default via 10.99.0.1
mesh_ns S
mesh_link 3 10.88.0.2/24 S 10.88.0.1/24 "ks$mid"

step "three clients sign in through their panels at once"
login() { mesh_panel "$1" api/login "{\"username\":\"$2\",\"password\":\"$3\",\"name\":\"$4\",\"invite_code\":\"\"}" >"$mtmp/login$1" 2>&1; }
login 1 lin pw-lin alpha & l1=$!
login 2 lin pw-lin beta & l2=$!
login 3 mei pw-mei gamma & l3=$!
wait "$l1" "$l2" "$l3" || true
for n in 1 2 3; do grep -q '"ok"' "$mtmp/login$n" || fail "client $n sign-in: $(cat "$mtmp/login$n")"; done
for n in 1 2 3; do mesh_wait "client $n connected" connected "$n" || { mesh_panel "$n" api/status; fail "client $n not connected"; }; done
ip1=$(ip_of 1); ip2=$(ip_of 2); ip3=$(ip_of 3)
echo "alpha $ip1, beta $ip2, gamma $ip3"
[ "$ip1" != "$ip2" ] && [ "$ip2" != "$ip3" ] && [ "$ip1" != "$ip3" ] || fail "addresses are not distinct"

step "pings inside lin's network"
pings 1 "$ip2"; pings 2 "$ip1"

step "an invite from lin, accepted by mei's device"
code=$(mesh_panel 1 api/invite '{}' | json 'print(v["invite_code"])')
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

step "a fourth device joins: the others' sessions and counters stay as they were"
# Enough traffic first that a reset could not hide behind what the join itself adds.
for pair in "1 $ip2" "1 $ip3" "2 $ip3"; do
  in_ns "${pair% *}" ping -q -c 20 -i 0.01 -s 1200 -w 10 "${pair#* }" >/dev/null || true
done
traffic() { mesh_panel "$1" api/status | json 'print(v["rx_bytes"], v["tx_bytes"])'; }
declare -A rx0 tx0
for n in 1 2 3; do
  read -r "rx0[$n]" "tx0[$n]" < <(traffic "$n")
  [ "${rx0[$n]}" -ge 20000 ] && [ "${tx0[$n]}" -ge 20000 ] || fail "client $n carried only ${rx0[$n]}/${tx0[$n]} bytes"
done
mesh_client 4 || fail "client 4 did not start"
login 4 lin pw-lin delta
grep -q '"ok"' "$mtmp/login4" || fail "client 4 sign-in: $(cat "$mtmp/login4")"
mesh_wait "delta connected" connected 4 || fail "delta not connected"
ip4=$(ip_of 4)
# Each device reaches delta only once its tunnel holds the new peer.
for n in 1 2 3; do pings "$n" "$ip4"; done
for n in 1 2 3; do
  read -r rx tx < <(traffic "$n")
  [ "$rx" -ge "${rx0[$n]}" ] && [ "$tx" -ge "${tx0[$n]}" ] ||
    fail "client $n's traffic fell from ${rx0[$n]}/${tx0[$n]} to $rx/$tx bytes: the join reset its sessions"
done
pings 1 "$ip2"
kill "${cpid[4]}"; wait "${cpid[4]}" 2>/dev/null || true

step "mesh DNS names at every device"
for n in 1 2 3; do feature "$n" '{"magic_dns":true,"provide_exit":false,"use_exit":"","advertise":[]}'; done
names_answer() {
  local n=$1 addr host port pair name want got
  addr=$(mesh_field "$n" dns_addr)
  [ -n "$addr" ] && [ "$addr" != None ] || { echo "client $n has no DNS responder"; return 1; }
  host=${addr%:*}; port=${addr##*:}
  for pair in "alpha:$ip1" "beta:$ip2" "gamma:$ip3"; do
    name=${pair%%:*}; want=${pair#*:}
    got=$(in_ns "$n" dig +short +time=2 +tries=3 -p "$port" "@$host" "$name.tsaly" A)
    [ "$got" = "$want" ] || { echo "client $n resolves $name.tsaly to '$got', not $want"; return 1; }
  done
}
for n in 1 2 3; do mesh_wait "client $n's names" names_answer "$n" || fail "$(names_answer "$n")"; done

step "beta offers itself as exit node and gamma advertises its subnet; alpha uses both"
no_ping 1 198.51.100.1 "the outside without an exit node"
no_ping 1 10.88.0.1 "gamma's subnet before it is advertised"
feature 2 '{"magic_dns":true,"provide_exit":true,"use_exit":"","advertise":[]}'
feature 3 '{"magic_dns":true,"provide_exit":false,"use_exit":"","advertise":["10.88.0.0/24"]}'
beta_id=$(mesh_field 1 devices | json 'print(next(d["id"] for d in v if d["name"] == "beta"))')
[ -n "$beta_id" ] || fail "alpha does not list beta's device"
feature 1 "{\"magic_dns\":true,\"provide_exit\":false,\"use_exit\":\"$beta_id\",\"advertise\":[]}"
mesh_wait "alpha connected through the exit" connected 1 || fail "alpha not connected with the exit node"
pings 1 198.51.100.1
in_ns 1 ip route get 198.51.100.1 | grep -q "dev korvane0" || fail "the outside is not reached through the tunnel"
in_ns 1 ip route get 10.76.0.1 | grep -q "via 10.77.1.1" || fail "the control plane is not kept on the gateway"
in_ns 1 ip route get 10.77.2.2 | grep -q "via 10.77.1.1" || fail "the exit node's endpoint is not kept on the gateway"
code=$(in_ns 1 curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST -H 'Content-Type: application/json' \
  -d '{}' "$murl/api/v1/devices/register" || true)
[ "$code" != 000 ] || fail "the control plane is not reachable while the exit node is used"
mesh_panel 1 api/connect '{}' >/dev/null  # one more registration, through the kept route
[ "$(mesh_field 1 message)" = "" ] || fail "alpha: $(mesh_field 1 message)"
# gamma belongs to mei: its subnet waits for alpha's user to allow that device.
gamma_id=$(mesh_field 1 devices | json 'print(next(d["id"] for d in v if d["name"] == "gamma"))')
gamma_waits() { mesh_field 1 devices | json 'd=next(d for d in v if d["name"] == "gamma"); sys.exit(0 if [r["state"] for r in d["route_states"]] == ["waiting"] else 1)'; }
mesh_wait "gamma's subnet waiting at alpha" gamma_waits || fail "gamma's subnet is not shown as waiting"
in_ns 1 ip route show 10.88.0.0/24 | grep -q "dev korvane0" && fail "another account's subnet is routed without consent"
mesh_panel 1 api/routes/consent "{\"id\":\"$gamma_id\",\"allow\":true}" | grep -q '"devices"' || fail "alpha could not allow gamma's routes"
pings 1 10.88.0.1
in_ns 1 ip route get 10.88.0.1 | grep -q "dev korvane0" || fail "gamma's subnet is not reached through the tunnel"
pings 1 "$ip3"
feature 1 '{"magic_dns":true,"provide_exit":false,"use_exit":"","advertise":[]}'
in_ns 1 ip route get 198.51.100.1 2>/dev/null | grep -q korvane0 && fail "the exit route stays after the exit node is dropped"

step "the control plane stops for 30 seconds: tunnels, names and the file drop keep working"
stopped=$SECONDS
mesh_stop_control
for n in 1 2 3; do
  mesh_wait "client $n's sync error" message_is "$n" "$unreachable" || fail "client $n shows '$(mesh_field "$n" message)'"
  [ "$(mesh_field "$n" sync_error api/snapshot)" = "$unreachable" ] || fail "client $n's snapshot has no sync error"
  connected "$n" || fail "client $n dropped its tunnel without the control plane"
done
pings 1 "$ip2"; pings 2 "$ip3"; pings 3 "$ip1"
mesh_wait "alpha's names" names_answer 1 || fail "$(names_answer 1)"
head -c 300000 /dev/urandom >"$mtmp/drop.bin"
send_id=$(in_ns 1 curl -sS --max-time 60 -F "peer_ip=$ip2" -F "peer_name=beta" -F "file=@$mtmp/drop.bin;filename=drop.bin" \
  "${panel[1]}api/send" | json 'print(v.get("id", ""))')
[ -n "$send_id" ] || fail "alpha could not send the file"
waiting_id() { mesh_field 2 transfers | json 'print(next(t["id"] for t in v if t["direction"] == "recv" and t["status"] == "waiting"))'; }
mesh_wait "beta's offer" waiting_id || fail "beta got no offer: $(mesh_field 2 transfers)"
recv_id=$(waiting_id)
mesh_panel 2 api/transfer/respond "{\"id\":\"$recv_id\",\"accept\":true}" | grep -q '"ok"' || fail "beta could not accept"
transfer_done() { mesh_field "$1" transfers | json "import sys; sys.exit(0 if any(t['id'] == '$2' and t['status'] == 'done' for t in v) else 1)"; }
mesh_wait "beta received the file" transfer_done 2 "$recv_id" || fail "beta: $(mesh_field 2 transfers)"
mesh_wait "alpha sent the file" transfer_done 1 "$send_id" || fail "alpha: $(mesh_field 1 transfers)"
cmp "$mtmp/drop.bin" "$mtmp/c2/inbox/drop.bin" || fail "the received file differs from the one sent"
# The outage lasts its 30 seconds whatever the checks above took.
while [ $((SECONDS - stopped)) -lt 30 ]; do sleep 1; done
for n in 1 2 3; do connected "$n" || fail "client $n dropped its tunnel during the outage"; done

step "korvane-control comes back: the clients recover with no user action"
mesh_start_control || fail "korvane-control did not come back"
for n in 1 2 3; do mesh_wait "client $n recovers" message_is "$n" "" || fail "client $n still shows '$(mesh_field "$n" message)'"; done
pings 1 "$ip3"

step "korvane-control answers garbage, then answers too slowly"
echo garbage >"$mtmp/fault"
has_message() { [ -n "$(mesh_field 1 message)" ]; }
mesh_wait "alpha's sync error on garbage" has_message || fail "alpha shows no error for a garbage answer"
echo "garbage is worded: $(mesh_field 1 message)"
connected 1 || fail "alpha dropped its tunnel on a garbage answer"
pings 1 "$ip2"
: >"$mtmp/fault"
mesh_wait "alpha recovers from garbage" message_is 1 "" || fail "alpha still shows '$(mesh_field 1 message)'"
# Past the client's 15-second time-out for control-plane calls.
echo "slow 20" >"$mtmp/fault"
mesh_wait "alpha's time-out" message_is 1 "$unreachable" || fail "alpha shows '$(mesh_field 1 message)' for a slow answer"
connected 1 || fail "alpha dropped its tunnel on a slow answer"
pings 1 "$ip2"
: >"$mtmp/fault"
mesh_wait "alpha recovers from the slow answer" message_is 1 "" || fail "alpha still shows '$(mesh_field 1 message)'"

step "gamma moves back to mei's network; its old peers lose it within two heartbeats"
mesh_panel 3 api/personal '{}' >/dev/null
moved=$SECONDS
[ "$(mesh_field 3 network_name)" = "mei 的网络" ] || fail "gamma is in '$(mesh_field 3 network_name)'"
# The route goes in the same refresh that drops gamma from the list, and is cheap to watch.
routes_gone() { [ -z "$(in_ns 1 ip route show "$ip3")" ] && [ -z "$(in_ns 2 ip route show "$ip3")" ]; }
mesh_wait "alpha and beta to drop their routes to gamma" routes_gone || fail "gamma's old peers still route to it"
took=$((SECONDS - moved))
echo "gamma's old peers dropped it after ${took}s"
# Two heartbeats of 5 seconds, and a second for the refresh itself.
[ "$took" -le 11 ] || fail "gamma's old peers took ${took}s to lose it"
lost() { ! mesh_field "$1" peers | grep -q "\"$ip3\""; }
for n in 1 2; do mesh_wait "client $n to lose gamma" lost "$n" || fail "client $n still lists gamma"; done
[ -z "$(in_ns 1 ip route show 10.88.0.0/24)" ] || fail "alpha still routes to gamma's subnet"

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

echo "mesh end to end: all checks passed in ${SECONDS}s"
