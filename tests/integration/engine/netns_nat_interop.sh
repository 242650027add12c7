#!/usr/bin/env bash
# korvane-wg behind a home router's NAT (nftables masquerade, nothing let in but answers)
# against wireguard-go outside it, a peer that knows nothing of STUN or TURN: ping both ways,
# a short TCP transfer each way started from either side, wireguard-go seeing korvane-wg at
# the router's address and following it to a new mapping, and nftables counters on wireguard-go's side showing that all it ever
# received were WireGuard messages (types 1-4, each of its size) on its port. Needs root,
# /dev/net/tun, ip, nft, wg, wireguard-go, iperf3, ping, ss. Exit code 77 means skipped.
# KORVANE_WG_GO_LOG=debug puts wireguard-go's own account into what a failure prints.
set -euo pipefail

kwg=${1:?usage: netns_nat_interop.sh path/to/korvane-wg}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for tool in ip nft wg wireguard-go iperf3 ping ss; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

# shellcheck source=scripts/lib/netns.sh
. "$(dirname "$0")/../../../scripts/lib/netns.sh"  # for netns_wait

id=$$
nsK="kwnK$id"  # korvane-wg, on the home network
nsH="kwnH$id"  # the home router
nsG="kwnG$id"  # wireguard-go, outside
ifK="kwnk$id"
ifG="kwng$id"
wan="kwnw$id"
lan="kwnl$id"
tmp=$(mktemp -d)
pids=()
cleanup() {
  set +e
  local p ns
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "$nsK" "$nsH" "$nsG"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  rm -f "/var/run/wireguard/$ifK.sock" "/var/run/wireguard/$ifG.sock"
  rm -rf "$tmp"
  return 0
}
trap cleanup EXIT INT TERM
inK() { ip netns exec "$nsK" "$@"; }
inH() { ip netns exec "$nsH" "$@"; }
inG() { ip netns exec "$nsG" "$@"; }
fail() {
  set +e
  echo "FAIL: $*"
  inK wg show all 2>/dev/null | sed 's/^/  [korvane-wg] /'
  inG wg show all 2>/dev/null | sed 's/^/  [wireguard-go] /'
  inG nft list table inet watch 2>/dev/null | sed 's/^/  [watch] /'
  inH nft list table ip homenat 2>/dev/null | sed 's/^/  [router] /'
  inG grep Udp: /proc/net/snmp | sed 's/^/  [wireguard-go udp] /'
  for f in "$tmp"/*.log; do [ -s "$f" ] && tail -n 20 "$f" | sed "s|^|  [$(basename "$f")] |"; done
  exit 1
}
step() { echo "--- [${SECONDS}s] $*"; }

for ns in "$nsK" "$nsH" "$nsG"; do
  ip netns add "$ns" || skip "cannot create network namespaces"
  ip netns exec "$ns" ip link set lo up
done
ip link add "$lan" netns "$nsK" type veth peer name "${lan}r" netns "$nsH"
ip link add "$wan" netns "$nsG" type veth peer name "${wan}r" netns "$nsH"
inK ip addr add 192.168.78.2/24 dev "$lan"
inK ip link set "$lan" up
inK ip route add default via 192.168.78.1
inH ip addr add 192.168.78.1/24 dev "${lan}r"
inH ip addr add 10.78.0.1/24 dev "${wan}r"
inH ip link set "${lan}r" up
inH ip link set "${wan}r" up
inH sysctl -qw net.ipv4.ip_forward=1
# wireguard-go's side has no route to the home network: it reaches korvane-wg only through
# the mapping the router made for korvane-wg's own datagrams.
inG ip addr add 10.78.0.2/24 dev "$wan"
inG ip link set "$wan" up

inH nft -f - <<EOF || fail "nft refused the router's rules"
table ip homenat {
  chain outbound { type nat hook postrouting priority 100; oifname "${wan}r" masquerade; }
  chain through { type filter hook forward priority 0; policy drop;
    ct state established,related accept; iifname "${lan}r" accept; }
}
EOF
# Everything that reaches wireguard-go's namespace from the router, sorted. A WireGuard
# message's first four bytes are its type and three zero bytes; each type has its size
# (a transport message at least 32 bytes); the UDP length counts 8 bytes of header more.
inG nft -f - <<EOF || fail "nft refused the counters"
table inet watch {
  counter wireguard {}
  counter other_udp {}
  counter other_port {}
  counter not_udp {}
  chain input { type filter hook input priority -300; policy accept;
    iifname != "$wan" accept
    meta nfproto ipv6 accept
    ip protocol != udp counter name not_udp accept
    udp dport != 51820 counter name other_port accept
    @th,64,32 0x01000000 udp length 156 counter name wireguard accept
    @th,64,32 0x02000000 udp length 100 counter name wireguard accept
    @th,64,32 0x03000000 udp length 72 counter name wireguard accept
    @th,64,32 0x04000000 udp length >= 40 counter name wireguard accept
    counter name other_udp
  }
}
EOF

step "korvane-wg at home, wireguard-go outside"
inK "$kwg" -f "$ifK" >"$tmp/korvane-wg.log" 2>&1 &
pids+=($!)
inG env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL="${KORVANE_WG_GO_LOG:-error}" wireguard-go -f "$ifG" >"$tmp/wireguard-go.log" 2>&1 &
pids+=($!)
netns_wait 10 test -S "/var/run/wireguard/$ifK.sock" || fail "no configuration socket for korvane-wg"
netns_wait 10 test -S "/var/run/wireguard/$ifG.sock" || fail "no configuration socket for wireguard-go"
privK=$(wg genkey); pubK=$(echo "$privK" | wg pubkey)
privG=$(wg genkey); pubG=$(echo "$privG" | wg pubkey)
echo "$privK" >"$tmp/k.key"
echo "$privG" >"$tmp/g.key"
# No endpoint: wireguard-go learns where korvane-wg is from its handshake.
inG wg set "$ifG" private-key "$tmp/g.key" listen-port 51820 peer "$pubK" allowed-ips 10.79.0.1/32
# Last: with a keepalive its first initiation leaves at once, and must find wireguard-go's port.
inK wg set "$ifK" private-key "$tmp/k.key" listen-port 51820 \
  peer "$pubG" allowed-ips 10.79.0.2/32 endpoint 10.78.0.2:51820 persistent-keepalive 25
inK ip addr add 10.79.0.1/24 dev "$ifK"
inG ip addr add 10.79.0.2/24 dev "$ifG"
inK ip link set "$ifK" up
inG ip link set "$ifG" up

step "ping out through the NAT, then back in through its mapping"
inK ping -c 3 -i 0.2 -W 5 10.79.0.2 >/dev/null || fail "ping korvane-wg -> wireguard-go"
inG ping -c 3 -i 0.2 -W 5 10.79.0.1 >/dev/null || fail "ping wireguard-go -> korvane-wg"
endpoint=$(inG wg show "$ifG" endpoints | awk '{print $2}')
case $endpoint in
  10.78.0.1:*) echo "wireguard-go sees korvane-wg at $endpoint" ;;
  *) fail "wireguard-go's endpoint for korvane-wg is '$endpoint', not the router's address" ;;
esac

listening() { ip netns exec "$1" ss -Hltn "src $2:5201" | grep -q .; }
# iperf_between <client ns> <server ns> <server address>: 8 MB each way, one-off servers.
iperf_between() {
  local client=$1 server=$2 address=$3 reverse spid
  for reverse in "" -R; do
    ip netns exec "$server" iperf3 -s -1 -B "$address" >"$tmp/iperf-server.log" 2>&1 &
    spid=$!
    netns_wait 10 listening "$server" "$address" || fail "iperf3 does not listen on $address"
    ip netns exec "$client" iperf3 -c "$address" -n 8M $reverse -f m >"$tmp/iperf.out" 2>&1 ||
      { cat "$tmp/iperf.out"; fail "iperf3 $reverse to $address"; }
    grep -E "receiver" "$tmp/iperf.out"
    wait "$spid" || fail "the iperf3 server on $address failed"
  done
}

step "TCP from korvane-wg's side, each way"
iperf_between "$nsK" "$nsG" 10.79.0.2
step "TCP from wireguard-go's side, each way"
iperf_between "$nsG" "$nsK" 10.79.0.1

step "a new mapping on the router (korvane-wg's port changes): wireguard-go follows it"
inK wg set "$ifK" listen-port 51821
inK ping -c 2 -i 0.2 -W 5 10.79.0.2 >/dev/null || fail "ping korvane-wg -> wireguard-go after the port change"
inG ping -c 2 -i 0.2 -W 5 10.79.0.1 >/dev/null || fail "ping wireguard-go -> korvane-wg after the port change"
endpoint=$(inG wg show "$ifG" endpoints | awk '{print $2}')
[ "$endpoint" = 10.78.0.1:51821 ] || fail "wireguard-go's endpoint for korvane-wg is '$endpoint' after the port change"

step "all wireguard-go was sent: WireGuard on its port"
count() { inG nft list counter inet watch "$1" | sed -n 's/.*packets \([0-9]*\) bytes.*/\1/p'; }
wireguard=$(count wireguard)
other_udp=$(count other_udp)
other_port=$(count other_port)
not_udp=$(count not_udp)
echo "WireGuard messages $wireguard; other UDP to the port $other_udp; UDP to other ports $other_port; not UDP $not_udp"
[ "$wireguard" -gt 100 ] || fail "too few WireGuard messages counted ($wireguard): the counters do not see the traffic"
[ "$other_udp" = 0 ] && [ "$other_port" = 0 ] && [ "$not_udp" = 0 ] || fail "wireguard-go's side received something other than WireGuard"
echo "PASS"
