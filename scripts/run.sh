#!/usr/bin/env bash
# Sets up the packages, builds the programs in Release and starts a small mesh on this machine:
# korvane-control (the development control plane) and coturn (the relay, with a secret made for
# this run) in a router namespace, and three korvane clients, alpha, beta and gamma, each in a
# network namespace of its own, gamma behind a home router's NAT. It makes the account
# "demo", signs the three devices in through their panels' API and turns on mesh DNS, prints
# each panel's address, shows a ping and a name lookup across the mesh, and runs until Ctrl-C,
# which stops the programs and removes every namespace it made. Needs root and /dev/net/tun.
#
# Without them it says why and starts korvane-control on loopback and one korvane client with
# --memory-tunnel (development only: the tunnel is kept in memory and carries no traffic), signed
# in the same way, and prints that panel's address.
#
#   bash scripts/run.sh engine-demo   instead joins two network namespaces with our WireGuard
#                                     engine (korvane-wg) at both ends and pings across (root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "$(id -u)" = 0 ]; then
  bash scripts/setup.sh
else
  echo "run.sh: not root, so no packages are installed; run 'bash scripts/setup.sh' as root once if the build fails"
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target korvane korvane-control korvane-wg
kc=$root/build/release/tools/korvane-control/korvane-control
kv=$root/build/release/src/cmd/korvane/korvane
kwg=$root/build/release/src/cmd/korvane-wg/korvane-wg

# shellcheck source=scripts/lib/mesh.sh
. scripts/lib/mesh.sh

can_netns() {
  [ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || return 1
  ip netns add "krprobe$$" 2>/dev/null || return 1
  ip netns del "krprobe$$"
}

if [ "${1:-}" = engine-demo ]; then
  if ! can_netns; then
    echo "built $kwg; the tunnel demo needs root, /dev/net/tun and network namespaces"
    exit 0
  fi
  netns_names ts
  netns_up 192.168.79
  for ns in "$nsA:$ifA" "$nsB:$ifB"; do
    ip netns exec "${ns%%:*}" "$kwg" -f "${ns##*:}" >"$tmp/${ns##*:}.log" 2>&1 &
    pids+=($!)
    netns_wait 10 test -S "/var/run/wireguard/${ns##*:}.sock" || true
  done
  wg genkey >"$tmp/a.key"; wg genkey >"$tmp/b.key"
  pubA=$(wg pubkey <"$tmp/a.key"); pubB=$(wg pubkey <"$tmp/b.key")
  inA ip addr add 100.64.0.1/32 peer 100.64.0.2 dev "$ifA"; inA ip link set "$ifA" up
  inB ip addr add 100.64.0.2/32 peer 100.64.0.1 dev "$ifB"; inB ip link set "$ifB" up
  inB wg set "$ifB" private-key "$tmp/b.key" listen-port 51820 peer "$pubA" allowed-ips 100.64.0.1/32
  inA wg set "$ifA" private-key "$tmp/a.key" listen-port 51820 peer "$pubB" allowed-ips 100.64.0.2/32 \
    endpoint 192.168.79.2:51820 persistent-keepalive 25

  echo "--- ping 100.64.0.2 through the tunnel"
  inA ping -c 3 -W 2 100.64.0.2
  echo "--- wg show (device 100.64.0.1)"
  inA wg show "$ifA"
  echo "--- wg show (device 100.64.0.2)"
  inB wg show "$ifB"
  exit 0
fi

die() {
  echo "run.sh: $*" >&2
  for f in "$mtmp"/*.err "$mtmp"/control.log "$mtmp"/relay/turnserver.log; do [ -s "$f" ] && { echo "  $f:"; tail -n 20 "$f"; } >&2; done
  exit 1
}
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }
listening() { [ -n "$(ss -Hltn "sport = :$1")" ]; }
names=(- alpha beta gamma)
sign_in() {
  local n=$1
  mesh_panel "$n" api/login "{\"username\":\"demo\",\"password\":\"$password\",\"name\":\"${names[$n]}\",\"invite_code\":\"\"}" |
    grep -q '"ok"' || die "${names[$n]} could not sign in"
  mesh_wait "${names[$n]} to connect" connected "$n" || die "${names[$n]} did not connect"
}

if can_netns; then
  mesh_init kr "$kc" "$kv"
  clients=(1 2 3)
else
  if [ "$(id -u)" != 0 ]; then why="not root"; elif [ ! -c /dev/net/tun ]; then why="no /dev/net/tun"; else why="network namespaces cannot be made here"; fi
  echo "run.sh: $why, so no mesh of namespaces and no real tunnel: starting korvane-control on loopback"
  echo "        and one korvane client with --memory-tunnel (development only: its tunnel carries no traffic)"
  mesh_init kr "$kc" "$kv" loopback
  clients=(1)
fi
trap 'mesh_cleanup; echo; echo "run.sh: stopped; the programs it started and the namespaces it made are gone"' EXIT

if command -v turnserver >/dev/null; then
  mesh_control relay || die "korvane-control or the relay did not start"
else
  echo "run.sh: turnserver is missing (Debian package coturn: bash scripts/setup.sh as root), so no relay"
  mesh_control || die "korvane-control did not start"
fi
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
(umask 077; echo "$password" >"$mtmp/demo.password")
mesh_account demo "$password" || die "could not make the account"
# With the relay there to learn public addresses from, gamma sits behind a home router of its
# own (a NAT that keeps ports, as most do): the others reach it at the router's address, the
# way through it opened from both sides.
for n in "${clients[@]}"; do
  if [ "$n" = 3 ] && [ -z "$mloop" ] && [ -n "${relay_url:-}" ]; then
    mesh_client_nat "$n" cone || die "${names[$n]} did not start"
  else
    mesh_client "$n" || die "${names[$n]} did not start"
  fi
done
for n in "${clients[@]}"; do sign_in "$n"; done

echo
echo "korvane-control: $murl (account \"demo\"; its password is in $mtmp/demo.password while this runs)"
[ -z "${relay_url:-}" ] || echo "relay (coturn): $relay_url, handed to the devices with credentials; its log is $relay_log"
if [ -n "$mloop" ]; then
  echo "alpha ($(mesh_field 1 virtual_ip), memory tunnel): open its panel in a browser on this machine:"
  echo "  ${panel[1]}"
else
  # The names a device answers are those of the peers it knows when mesh DNS is turned on.
  knows_all() { [ "$(mesh_field "$1" total)" = "${#clients[@]}" ]; }
  for n in "${clients[@]}"; do
    mesh_wait "${names[$n]} to see every device" knows_all "$n" || die "${names[$n]} does not see every device"
  done
  for n in "${clients[@]}"; do
    mesh_panel "$n" api/features '{"magic_dns":true,"provide_exit":false,"use_exit":"","advertise":[]}' |
      grep -q '"ok"' || die "${names[$n]} refused mesh DNS"
  done
  for n in "${clients[@]}"; do
    mesh_wait "${names[$n]} to connect" connected "$n" || die "${names[$n]} did not connect"
    addr[$n]=$(mesh_field "$n" virtual_ip)
  done
  for n in "${clients[@]}"; do
    url=${panel[$n]}
    port=${url#http://127.0.0.1:}; port=${port%%/*}
    echo "${names[$n]} (${addr[$n]}) in namespace $(mesh_ns_name "$n"): its panel listens on 127.0.0.1 inside it."
    # Forwarded to the same port on this machine's loopback: the panel accepts only its own
    # 127.0.0.1:<port> as host, and still wants the secret token in its address.
    if command -v socat >/dev/null && ! listening "$port"; then
      socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
        "SYSTEM:ip netns exec $(mesh_ns_name "$n") socat STDIO TCP\:127.0.0.1\:$port" 2>/dev/null &
      mpids+=($!)
      netns_wait 5 listening "$port" || true
      echo "  open in a browser on this machine: $url"
      echo "  (forwarded from this machine's 127.0.0.1:$port only; or: ip netns exec $(mesh_ns_name "$n") curl -s ${url}api/status)"
    else
      echo "  ip netns exec $(mesh_ns_name "$n") curl -s ${url}api/status"
    fi
  done
  echo
  echo "--- ping beta (${addr[2]}) from alpha through the mesh"
  in_ns 1 ping -c 3 -W 2 "${addr[2]}" || echo "run.sh: the ping got no answer"
  if [ -n "${relay_url:-}" ]; then
    echo "--- ping gamma (${addr[3]}), behind its NAT, from alpha"
    in_ns 1 ping -c 3 -W 2 "${addr[3]}" || echo "run.sh: the ping got no answer"
    path=$(mesh_panel 1 api/status | python3 -c 'import json,sys; print(next((d.get("path","") for d in json.load(sys.stdin)["devices"] if d["name"]=="gamma"), ""))')
    echo "alpha's panel shows gamma's path as: ${path:-?}"
  fi
  dns=$(mesh_field 1 dns_addr)
  echo "--- look up gamma.tsaly at alpha's mesh DNS (${dns})"
  echo "ip netns exec $(mesh_ns_name 1) dig +short -p ${dns##*:} @${dns%:*} gamma.tsaly A"
  answer=$(in_ns 1 dig +short +time=2 +tries=2 -p "${dns##*:}" "@${dns%:*}" gamma.tsaly A || true)
  echo "${answer:-run.sh: no answer}"
fi
echo
echo "running; Ctrl-C stops it"
# Until a signal, or until one of the programs ends on its own: a mesh without it is no demo.
wait -n "${mpids[@]}" || true
echo "run.sh: a program of the mesh has ended; stopping"
