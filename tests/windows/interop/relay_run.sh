#!/usr/bin/env bash
# Our engine under Wine, through coturn, to korvane-wg on Linux: coturn and korvane-wg run in a
# network namespace of this run's own, joined to this one by a veth pair, and a firewall there
# drops every datagram from the Windows side to korvane-wg's port, so the two only meet through
# the relay (as behind NATs that never open to each other). The Windows side learns its mapping
# by STUN from its engine's socket, allocates on coturn and prints the relayed address; the
# Linux side is pointed at it and pings through it, then the Windows side pings and makes a
# handshake of its own, and checks that what is neither WireGuard, STUN nor ChannelData is
# dropped and counted (one such datagram sent here to the relayed address among them).
# Afterwards the byte counters of both sides must agree exactly, with what the firewall dropped
# counted in. Wine's sockets belong to its server, which runs in this namespace: that is why
# the Windows side stays here and the Linux side moves. Needs root, /dev/net/tun, ip, nft, wg,
# ping, ss, turnserver, openssl, wine and a Linux korvane-wg. Exit code 77 means skipped.
set -euo pipefail

prog=${1:?usage: relay_run.sh korvane_relay_interop.exe [korvane-wg]}
kwg=${KORVANE_LINUX_WG:-${2:-}}
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for a network namespace and a TUN device"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for tool in ip nft wg ping ss turnserver openssl wine; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
[ -n "$kwg" ] && [ -x "$kwg" ] || skip "no Linux korvane-wg at '${kwg}' (build the Linux tree first, or set KORVANE_LINUX_WG)"

# shellcheck source=scripts/lib/relay.sh
. "$here/../../../scripts/lib/relay.sh"
# shellcheck source=scripts/lib/netns.sh
. "$here/../../../scripts/lib/netns.sh"  # for netns_wait

id=$$
ns="kvrl$id"
ifname="kvr$id"
veth="kvv$id"
# A /30 of its own for each run, so that runs side by side never share a route.
net="10.$((200 + id % 50)).$(((id / 50) % 250))"
win_ip="$net.1"
lin_ip="$net.2"
tmp=$(mktemp -d)
chmod 700 "$tmp"
kwg_pid=
wine_pid=
cleanup() {
  set +e
  [ -n "$wine_pid" ] && kill "$wine_pid" 2>/dev/null && wait "$wine_pid" 2>/dev/null
  [ -n "$kwg_pid" ] && kill "$kwg_pid" 2>/dev/null && wait "$kwg_pid" 2>/dev/null
  relay_stop
  ip link del "$veth" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -f "/var/run/wireguard/$ifname.sock"
  rm -rf "$tmp"
  return 0
}
trap cleanup EXIT INT TERM
inL() { ip netns exec "$ns" "$@"; }
fail() {
  echo "FAIL: $*"
  [ -f "$tmp/wine.out" ] && tr -d '\r' <"$tmp/wine.out" | sed 's/^/  [windows] /'
  inL wg show "$ifname" 2>/dev/null | sed 's/^/  [korvane-wg] /'
  sed 's/^/  [korvane-wg log] /' "$tmp/kwg.log" 2>/dev/null
  inL nft list table inet "kvrelay$id" 2>/dev/null | sed 's/^/  [firewall] /'
  [ -s "${relay_log:-}" ] && tail -n 20 "$relay_log" | sed 's/^/  [coturn] /'
  exit 1
}

ip netns add "$ns" || skip "cannot create network namespaces"
inL ip link set lo up
ip link add "$veth" type veth peer name "${veth}p" netns "$ns"
ip addr add "$win_ip/30" dev "$veth" || fail "the address $win_ip/30 is taken here"
ip link set "$veth" up
inL ip addr add "$lin_ip/30" dev "${veth}p"
inL ip link set "${veth}p" up

mkdir -p "$tmp/relay"
relay_exec=(ip netns exec "$ns")
relay_start "$tmp/relay" "$lin_ip" 3478 || fail "coturn did not start"

inL "$kwg" -f "$ifname" >"$tmp/kwg.log" 2>&1 &
kwg_pid=$!
netns_wait 10 test -S "/var/run/wireguard/$ifname.sock" || fail "korvane-wg made no configuration socket"
linux_priv=$(wg genkey); linux_pub=$(echo "$linux_priv" | wg pubkey)
win_priv=$(wg genkey); win_pub=$(echo "$win_priv" | wg pubkey)
echo "$linux_priv" >"$tmp/linux.key"
inL wg set "$ifname" private-key "$tmp/linux.key" listen-port 0 peer "$win_pub" allowed-ips 10.77.0.1/32
port=$(inL wg show "$ifname" listen-port)
[ -n "$port" ] && [ "$port" -gt 0 ] || fail "no listen port"
inL ip addr add 10.77.0.2/24 dev "$ifname"
inL ip link set "$ifname" up

# No direct way from the Windows side to korvane-wg; what tried to go that way is counted.
inL nft -f - <<EOF || fail "nft refused the firewall"
table inet kvrelay$id {
  counter direct {}
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr $win_ip udp dport $port counter name "direct" drop
  }
}
EOF

# TURN REST credentials for an hour, as the control plane makes them from the relay's secret.
turn_user="$(($(date +%s) + 3600)):wine-device"
turn_password=$(printf '%s' "$turn_user" | openssl dgst -sha1 -hmac "$(cat "$relay_secret_file")" -binary | base64)

hex() { echo "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }
# Made before the program starts in the background: a command substitution in its subshell
# would run this script's exit trap there.
win_hex=$(hex "$win_priv")
linux_hex=$(hex "$linux_pub")
KORVANE_INTEROP_PRIVATE_KEY=$win_hex KORVANE_INTEROP_PEER_KEY=$linux_hex \
  KORVANE_INTEROP_PEER="$lin_ip:$port" KORVANE_INTEROP_LOCAL_IP="$win_ip" KORVANE_INTEROP_RELAY="$relay_url" \
  KORVANE_INTEROP_TURN_USER="$turn_user" KORVANE_INTEROP_TURN_PASSWORD="$turn_password" WINEDEBUG=-all \
  wine "$prog" </dev/null >"$tmp/wine.out" 2>&1 &
wine_pid=$!

relayed_address() { tr -d '\r' <"$tmp/wine.out" | sed -n 's/^relayed \([0-9.]*:[0-9]*\)$/\1/p'; }
announced() { [ -n "$(relayed_address)" ] || ! kill -0 "$wine_pid"; }
netns_wait 60 announced || true
relayed=$(relayed_address)
[ -n "$relayed" ] || fail "the Windows side printed no relayed address"
echo "relayed address $relayed"

inL wg set "$ifname" peer "$win_pub" endpoint "$relayed"
# The first answer of the Windows side leaves before its channel is bound and hits the
# firewall; the next initiation, five seconds later, gets it through the channel.
inL ping -c 3 -i 0.3 -w 40 10.77.0.1 >/dev/null || fail "the Linux side's pings through the relay were not answered"
# A peer's datagram of no known kind, through the relay: coturn hands it over as a Data
# indication. Sent after the pings came back, which shows the relay lets this address in.
inL bash -c "exec 3>/dev/udp/${relayed%:*}/${relayed##*:}; printf '\\x09\\x09\\x09\\x09\\x09\\x09\\x09\\x09' >&3" ||
  fail "could not send to the relayed address"

status=0
wait "$wine_pid" || status=$?
wine_pid=
out=$(tr -d '\r' <"$tmp/wine.out")
echo "$out" | grep -E '^\[ *(OK|PASSED|FAILED) *\]|^counters|^datagrams|^relayed' || true
[ "$status" = 0 ] || fail "the Windows side failed ($status)"
read -r win_rx win_tx < <(echo "$out" | sed -n 's/^counters rx=\([0-9]*\) tx=\([0-9]*\)$/\1 \2/p') || true
[ -n "${win_rx:-}" ] || fail "the Windows side printed no counters"

# UDP payload the firewall took: the IP and UDP headers off each packet.
read -r dropped_packets dropped_bytes < <(inL nft list counter inet "kvrelay$id" direct |
  sed -n 's/.*packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p')
dropped=$((dropped_bytes - 28 * dropped_packets))
for _ in $(seq 100); do
  read -r _ lin_rx lin_tx < <(inL wg show "$ifname" transfer) || true
  [ $((lin_rx + dropped)) = "$win_tx" ] && [ "$lin_tx" = "$win_rx" ] && break
  sleep 0.1
done
echo "windows rx=$win_rx tx=$win_tx; linux rx=$lin_rx tx=$lin_tx; dropped on the direct way: $dropped_packets datagrams, $dropped bytes"
[ $((lin_rx + dropped)) = "$win_tx" ] && [ "$lin_tx" = "$win_rx" ] && [ "$win_tx" -gt 0 ] || fail "counters disagree"
endpoint=$(inL wg show "$ifname" endpoints | awk '{print $2}')
[ "$endpoint" = "$relayed" ] || fail "korvane-wg's endpoint for the Windows side is $endpoint, not the relayed $relayed"
hs=$(inL wg show "$ifname" latest-handshakes | awk '{print $2}')
[ -n "$hs" ] && [ "$hs" -gt 0 ] || fail "korvane-wg saw no handshake"
echo "PASS"
