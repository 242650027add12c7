#!/usr/bin/env bash
# Our engine under Wine (on the stand-in Wintun adapter, over Winsock) against korvane-wg on
# Linux, across loopback: korvane-wg starts in this namespace, so its UDP socket listens on
# loopback here, and its TUN device then moves into a network namespace of this run's own,
# where it gets 10.77.0.2 and the kernel answers pings; no traffic leaves loopback or that
# namespace. Checks pings, new handshakes after the Windows side's moved clock, and exact
# byte counters on both sides. Needs root, /dev/net/tun, ip, wg, wine and a Linux korvane-wg.
# Exit code 77 means skipped.
set -euo pipefail

prog=${1:?usage: run.sh korvane_wintun_interop.exe [korvane-wg]}
kwg=${KORVANE_LINUX_WG:-${2:-}}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for a network namespace and a TUN device"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for tool in ip wg wine; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
[ -n "$kwg" ] && [ -x "$kwg" ] || skip "no Linux korvane-wg at '${kwg}' (build the Linux tree first, or set KORVANE_LINUX_WG)"

id=$$
ns="kvwin$id"
ifname="kvw$id"
tmp=$(mktemp -d)
kwg_pid=
cleanup() {
  [ -n "$kwg_pid" ] && kill "$kwg_pid" 2>/dev/null && wait "$kwg_pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
  return 0
}
trap cleanup EXIT INT TERM
fail() {
  echo "FAIL: $*"
  wg show "$ifname" 2>/dev/null | sed 's/^/  [korvane-wg] /'
  sed 's/^/  [korvane-wg log] /' "$tmp/kwg.log" 2>/dev/null
  ip -n "$ns" -s link show "$ifname" 2>/dev/null | sed "s/^/  [namespace] /"
  exit 1
}

ip netns add "$ns" || skip "cannot create network namespaces"
ip -n "$ns" link set lo up

"$kwg" -f "$ifname" >"$tmp/kwg.log" 2>&1 &
kwg_pid=$!
for _ in $(seq 100); do
  [ -S "/var/run/wireguard/$ifname.sock" ] && break
  sleep 0.1
done
[ -S "/var/run/wireguard/$ifname.sock" ] || fail "korvane-wg made no configuration socket"

linux_priv=$(wg genkey); linux_pub=$(echo "$linux_priv" | wg pubkey)
win_priv=$(wg genkey); win_pub=$(echo "$win_priv" | wg pubkey)
echo "$linux_priv" >"$tmp/linux.key"
wg set "$ifname" private-key "$tmp/linux.key" listen-port 0 peer "$win_pub" allowed-ips 10.77.0.1/32
port=$(wg show "$ifname" listen-port)
[ -n "$port" ] && [ "$port" -gt 0 ] || fail "no listen port"

# The device goes to the run's namespace before it has an address or is up: it never carries
# a packet here.
ip link set "$ifname" netns "$ns"
ip -n "$ns" addr add 10.77.0.2/24 dev "$ifname"
ip -n "$ns" link set "$ifname" up

hex() { echo "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }
out=$(KORVANE_INTEROP_PRIVATE_KEY=$(hex "$win_priv") KORVANE_INTEROP_PEER_KEY=$(hex "$linux_pub") \
  KORVANE_INTEROP_PEER="127.0.0.1:$port" WINEDEBUG=-all wine "$prog" 2>&1) || { echo "$out"; fail "the Windows side failed"; }
out=${out//$'\r'/}  # Windows line ends
echo "$out" | grep -E '^\[ *(OK|PASSED|FAILED) *\]|^counters' || true
read -r win_rx win_tx < <(echo "$out" | sed -n 's/^counters rx=\([0-9]*\) tx=\([0-9]*\)$/\1 \2/p') || true
[ -n "${win_rx:-}" ] || { echo "$out"; fail "the Windows side printed no counters"; }

# The Windows side counts a datagram once its send call returned; by now it has ended, so
# korvane-wg's counters only need a moment to catch up.
for _ in $(seq 100); do
  read -r _ lin_rx lin_tx < <(wg show "$ifname" transfer) || true
  [ "$lin_rx" = "$win_tx" ] && [ "$lin_tx" = "$win_rx" ] && break
  sleep 0.1
done
echo "windows rx=$win_rx tx=$win_tx; linux rx=$lin_rx tx=$lin_tx"
[ "$lin_rx" = "$win_tx" ] && [ "$lin_tx" = "$win_rx" ] && [ "$win_tx" -gt 0 ] || fail "counters disagree"
hs=$(wg show "$ifname" latest-handshakes | awk '{print $2}')
[ -n "$hs" ] && [ "$hs" -gt 0 ] || fail "korvane-wg saw no handshake"
echo "PASS"
