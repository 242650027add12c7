#!/usr/bin/env bash
# Two korvane clients of one account that reach each other through their tunnels, for the file
# drop tests of the panel in a browser: korvane-control in a router namespace and the clients
# "alpha" and "beta" in namespaces of their own (scripts/lib/mesh.sh), signed in through their
# panels, connected, each listing the other online, and a ping answered through the tunnel.
# Prints one JSON line on standard output when ready, or {"skip": reason} when this machine
# cannot make namespaces; then keeps the mesh until its standard input closes, and removes it.
#   tests/browser/mesh_pair.sh <korvane-control> <korvane>
set -euo pipefail
kc=${1:?usage: mesh_pair.sh korvane-control korvane}
kv=${2:?usage: mesh_pair.sh korvane-control korvane}
root=$(cd "$(dirname "$0")/../.." && pwd)

# Standard output carries only the one answer line; everything else goes to standard error.
exec 3>&1 1>&2
answer() { printf '%s\n' "$1" >&3; exec 3>&-; }
skip() { answer "{\"skip\": \"$*\"}"; exit 0; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for t in ip nft curl ping python3; do command -v "$t" >/dev/null || skip "needs $t"; done
ip netns add "kbprobe$$" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "kbprobe$$"

# shellcheck source=scripts/lib/mesh.sh
. "$root/scripts/lib/mesh.sh"
mesh_init kb "$kc" "$kv"
fail() {
  echo "mesh_pair: $*"
  for f in "$mtmp"/*.log "$mtmp"/*.err; do [ -s "$f" ] && { echo "  $f:"; tail -n 30 "$f" | sed 's/^/    /'; }; done
  answer "{\"error\": \"$*\"}"
  exit 1
}
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }
# Whether client $1 lists the device at address $2 as online.
sees() {
  mesh_panel "$1" api/status | python3 -c '
import json, sys
doc = json.load(sys.stdin)
sys.exit(0 if any(d.get("virtual_ip") == sys.argv[1] and d.get("online") and not d.get("self") for d in doc["devices"]) else 1)
' "$2"
}

mesh_control || fail "korvane-control did not start"
mesh_account lin pw-lin
mesh_client 1 || fail "alpha did not start"
mesh_client 2 || fail "beta did not start"
mesh_panel 1 api/login '{"username":"lin","password":"pw-lin","name":"alpha","invite_code":""}' | grep -q '"ok"' || fail "alpha sign-in"
mesh_panel 2 api/login '{"username":"lin","password":"pw-lin","name":"beta","invite_code":""}' | grep -q '"ok"' || fail "beta sign-in"
for n in 1 2; do mesh_wait "client $n connected" connected "$n" || fail "client $n not connected"; done
ip1=$(mesh_field 1 virtual_ip); ip2=$(mesh_field 2 virtual_ip)
mesh_wait "alpha listing beta" sees 1 "$ip2" || fail "alpha does not list beta online"
mesh_wait "beta listing alpha" sees 2 "$ip1" || fail "beta does not list alpha online"
mesh_wait "a ping through the tunnel" in_ns 1 ping -c 1 -W 1 "$ip2" || fail "alpha cannot ping beta"

answer "$(python3 -c 'import json,sys; a=sys.argv[1:]; print(json.dumps({
  "alpha": {"ns": a[0], "panel": a[1], "inbox": a[2], "ip": a[3], "link": a[4]},
  "beta": {"ns": a[5], "panel": a[6], "inbox": a[7], "ip": a[8], "link": a[9]}}))' \
  "${mprefix}1$mid" "${panel[1]}" "$mtmp/c1/inbox" "$ip1" "km1$mid" \
  "${mprefix}2$mid" "${panel[2]}" "$mtmp/c2/inbox" "$ip2" "km2$mid")"
# Until the test is done with the mesh; the clean-up of mesh.sh runs on the way out.
cat >/dev/null || true
