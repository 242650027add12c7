#!/usr/bin/env bash
# Routes from a stranger, end to end: korvane-control and two korvane clients in namespaces.
# The victim (lin's "alpha") invites a device of another account (mei's "mallory") into its
# network; mallory advertises the control plane's address and a public resolver. The victim's
# routing table must take neither, and must keep reaching the control plane, until its user
# allows mallory's routes through the panel; even then the control plane stays on the gateway.
# A route mallory withdraws leaves the victim's table within a few heartbeats, and a revoked
# consent takes the rest away.
# Needs root, /dev/net/tun, ip, nft, curl, python3. Exit code 77 means skipped.
set -euo pipefail
kc=${1:?usage: routes_e2e.sh korvane-control korvane}
kv=${2:?usage: routes_e2e.sh korvane-control korvane}

# shellcheck source=scripts/lib/mesh.sh
. "$(dirname "$0")/../../../scripts/lib/mesh.sh"
mesh_need_root ip nft curl ping python3
mesh_init kr "$kc" "$kv"
fail() {
  echo "FAIL: $*"
  echo "  alpha's routes:"; in_ns 1 ip route 2>&1 | sed 's/^/    /'
  for f in "$mtmp"/*.log "$mtmp"/*.err "$mtmp"/c*/gui.log; do [ -s "$f" ] && { echo "  $f:"; tail -n 30 "$f" | sed 's/^/    /'; }; done
  exit 1
}
step() { echo "--- [${SECONDS}s] $*"; }
json() { python3 -c 'import json,sys; v=json.load(sys.stdin); exec(sys.argv[1])' "$@"; }
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }
feature() { mesh_panel "$1" api/features "$2" | grep -q '"ok"' || fail "client $1 refused features $2"; }
# Whether alpha's table routes the prefix into the tunnel.
tunnel_route() { in_ns 1 ip route show "$1" | grep -q "dev korvane0"; }
no_tunnel_route() { ! tunnel_route "$1"; }
# Alpha reaches the control plane through its own gateway, and registers there.
reaches_control() {
  in_ns 1 ip route get 10.76.0.1 | grep -q "via 10.77.1.1" || return 1
  local code
  code=$(in_ns 1 curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST -H 'Content-Type: application/json' \
    -d '{}' "$murl/api/v1/devices/register" || true)
  [ "$code" != 000 ]
}
# The states alpha's panel shows for mallory's routes, as "route=state" words in order.
mallory_states() {
  mesh_field 1 devices | json 'print(" ".join(r["route"] + "=" + r["state"] for d in v if d["name"] == "mallory" for r in d["route_states"]))'
}
states_are() { [ "$(mallory_states)" = "$1" ]; }

step "control plane, two accounts, two clients"
mesh_control || fail "korvane-control did not start"
mesh_account lin pw-lin
mesh_account mei pw-mei
for n in 1 2; do mesh_client "$n" || fail "client $n did not start"; done
login() { mesh_panel "$1" api/login "{\"username\":\"$2\",\"password\":\"$3\",\"name\":\"$4\",\"invite_code\":\"\"}"; }
login 1 lin pw-lin alpha | grep -q '"ok"' || fail "alpha could not sign in"
login 2 mei pw-mei mallory | grep -q '"ok"' || fail "mallory could not sign in"
for n in 1 2; do mesh_wait "client $n connected" connected "$n" || fail "client $n not connected"; done

step "lin invites mallory's device into its network"
code=$(mesh_panel 1 api/invite '{}' | json 'print(v["invite_code"])')
[ -n "$code" ] || fail "no invite code"
mesh_panel 2 api/accept-invite "{\"invite_code\":\"$code\"}" >/dev/null
in_lin() { [ "$(mesh_field 2 network_name)" = "lin 的网络" ]; }
mesh_wait "mallory in lin's network" in_lin || fail "mallory did not move to lin's network"
mesh_wait "mallory connected again" connected 2 || fail "mallory not connected after the switch"
ip2=$(mesh_field 2 virtual_ip)
mesh_wait "alpha reaches mallory" in_ns 1 ping -c 1 -W 1 "$ip2" || fail "alpha cannot ping mallory"

step "mallory advertises the control plane and a public resolver"
feature 2 '{"magic_dns":false,"provide_exit":false,"use_exit":"","advertise":["10.76.0.1/32","8.8.8.8/32"]}'
mesh_wait "alpha showing mallory's routes" states_are "10.76.0.1/32=skipped 8.8.8.8/32=waiting" ||
  fail "alpha shows mallory's routes as '$(mallory_states)'"
no_tunnel_route 8.8.8.8 || fail "another account's route is installed without consent"
no_tunnel_route 10.76.0.1 || fail "the control plane is routed into the tunnel"
reaches_control || fail "alpha lost the control plane"
connected 1 || fail "alpha is not connected"
[ "$(mesh_field 1 message)" = "" ] || fail "alpha: $(mesh_field 1 message)"

step "alpha's user allows mallory's routes in the panel"
mallory_id=$(mesh_field 1 devices | json 'print(next(d["id"] for d in v if d["name"] == "mallory"))')
[ -n "$mallory_id" ] || fail "alpha does not list mallory"
mesh_panel 1 api/routes/consent "{\"id\":\"$mallory_id\",\"allow\":true}" | grep -q '"devices"' ||
  fail "the consent was not taken"
mesh_wait "the resolver route at alpha" tunnel_route 8.8.8.8 || fail "the allowed route did not come"
states_are "10.76.0.1/32=skipped 8.8.8.8/32=installed" || fail "alpha shows '$(mallory_states)'"
no_tunnel_route 10.76.0.1 || fail "consent let the control plane into the tunnel"
reaches_control || fail "alpha lost the control plane after the consent"
grep -q '"route_consent"' "$mtmp/c1/state.json" || fail "the consent is not in alpha's state file"

step "mallory withdraws the resolver route; alpha drops it within a few heartbeats"
feature 2 '{"magic_dns":false,"provide_exit":false,"use_exit":"","advertise":["10.76.0.1/32"]}'
gone=$SECONDS
netns_wait 30 no_tunnel_route 8.8.8.8 || fail "the withdrawn route stayed at alpha for 30 s"
echo "withdrawn route left alpha's table after $((SECONDS - gone)) s"
connected 1 || fail "alpha is not connected"

step "mallory advertises again; alpha's user revokes the consent"
feature 2 '{"magic_dns":false,"provide_exit":false,"use_exit":"","advertise":["8.8.8.8/32"]}'
mesh_wait "the resolver route again" tunnel_route 8.8.8.8 || fail "the allowed route did not come back"
mesh_panel 1 api/routes/consent "{\"id\":\"$mallory_id\",\"allow\":false}" | grep -q '"devices"' ||
  fail "the revocation was not taken"
mesh_wait "the resolver route revoked" no_tunnel_route 8.8.8.8 || fail "the revoked route stayed"
states_are "8.8.8.8/32=waiting" || fail "alpha shows '$(mallory_states)' after the revocation"

step "sign-out removes the tunnel's file with the key"
[ -f "$mtmp/c1/korvane0.conf" ] || fail "alpha has no korvane0.conf while connected"
mesh_panel 1 api/logout '{}' | grep -q '"ok"' || fail "alpha could not sign out"
[ ! -e "$mtmp/c1/korvane0.conf" ] || fail "korvane0.conf stayed after sign-out"
[ ! -e "$mtmp/c1/state.json" ] || fail "state.json stayed after sign-out"

echo "routes_e2e: all steps passed"
