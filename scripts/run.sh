#!/usr/bin/env bash
# Builds the programs in Release and starts the client, korvane, in the foreground: it prints the
# address of its control panel (http://127.0.0.1:<port>/ui/<token>/), which any browser on this
# machine opens; Ctrl-C ends it. Arguments go to korvane (--open opens the panel in the browser,
# --control-url URL or KORVANE_CONTROL_URL picks a development control plane).
#
#   bash scripts/run.sh engine-demo   instead joins two network namespaces with our WireGuard
#                                     engine (korvane-wg) at both ends and pings across (root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

if [ "${1:-}" != engine-demo ]; then
  echo "starting korvane; open the panel address it prints below in a browser (Ctrl-C ends it)"
  exec "$root/build/release/src/cmd/korvane/korvane" "$@"
fi

kwg=$root/build/release/src/cmd/korvane-wg/korvane-wg

if [ "$(id -u)" != 0 ] || [ ! -c /dev/net/tun ]; then
  echo "built $kwg; the tunnel demo needs root and /dev/net/tun"
  exit 0
fi

# shellcheck source=scripts/lib/netns.sh
. scripts/lib/netns.sh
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
