#!/usr/bin/env bash
# Devices behind home routers, end to end: korvane-control and coturn in the router namespace,
# each client behind a NAT of its own (scripts/lib/mesh.sh, mesh_client_nat), everything done
# through the panels' HTTP API. Two devices behind routers that keep their ports (the common
# home router) find each other directly; so do two behind routers that forward the tunnel's
# port. Needs root, /dev/net/tun, ip, nft, curl, ping, python3, turnserver. Exit code 77 means
# skipped.
set -euo pipefail
kc=${1:?usage: nat_e2e.sh korvane-control korvane}
kv=${2:?usage: nat_e2e.sh korvane-control korvane}

# shellcheck source=scripts/lib/mesh.sh
. "$(dirname "$0")/../../../scripts/lib/mesh.sh"
mesh_need_root nft curl ping python3 turnserver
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
# Both devices of a pair signed in and online, then each must reach the other.
pair() {  # pair <n> <m> <what>
  login "$1" "d$1"; login "$2" "d$2"
  for n in "$1" "$2"; do mesh_wait "client $n connected" connected "$n" || fail "client $n not connected"; done
  local a b
  a=$(mesh_field "$1" virtual_ip); b=$(mesh_field "$2" virtual_ip)
  ping_within "$1" "d$2" 20 "$b"
  ping_within "$2" "d$1" 5 "$a"
}

mesh_init kn "$kc" "$kv"
step "control plane and relay; four devices, each behind a home router"
mesh_control relay || fail "korvane-control or the relay did not start"
mesh_account lin pw-lin
mesh_client_nat 1 cone || fail "client 1 did not start"
mesh_client_nat 2 cone || fail "client 2 did not start"
mesh_client_nat 3 cone forward || fail "client 3 did not start"
mesh_client_nat 4 cone forward || fail "client 4 did not start"

step "two routers that forward the tunnel's port: each device dials the other's public address"
pair 3 4

step "two routers that keep the port: both open the way at once"
pair 1 2
echo "PASS"
