#!/usr/bin/env bash
# korvane-wg <-> korvane-wg and korvane-wg <-> wireguard-go in both roles, each in its own
# network namespace joined by a veth pair: ping, a 100 MB iperf3 transfer, exact byte
# counters in `wg show`, a spoofed inner source dropped, roaming to a new outer address,
# and `wg set` changes taking effect. Needs root, /dev/net/tun, wg, wireguard-go, iperf3.
# Exit code 77 means skipped.
set -euo pipefail

kwg=${1:?usage: netns_interop.sh path/to/korvane-wg}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for tool in ip wg wireguard-go iperf3 ping; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
ip netns add "kwprobe$$" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "kwprobe$$"

# shellcheck source=scripts/lib/netns.sh
. "$(dirname "$0")/../../../scripts/lib/netns.sh"
netns_names kw

fail() {
  echo "FAIL: $*"
  for ns in "$nsA" "$nsB"; do
    ip netns exec "$ns" wg show all 2>/dev/null | sed "s/^/  [$ns] /"
  done
  exit 1
}
step() { echo "--- $*"; }

# iperf_server: starts a one-off iperf3 server in B once the previous one has let go of its
# port, and returns when the new one listens (-D returns before it does).
iperf_listens() { [ -n "$(inB ss -Hltn 'sport = :5201')" ]; }
iperf_idle() { ! iperf_listens; }
iperf_server() {
  netns_wait 10 iperf_idle || true
  inB iperf3 -s -1 -D -B 10.77.0.2 >/dev/null
  netns_wait 10 iperf_listens || fail "iperf3 server does not listen"
}

wait_socket() {
  netns_wait 10 test -S "/var/run/wireguard/$1.sock" || fail "no configuration socket for $1"
}

# start <ns> <impl> <ifname>: runs korvane-wg or wireguard-go in the foreground in <ns>.
start() {
  local ns=$1 impl=$2 ifname=$3
  if [ "$impl" = korvane ]; then
    ip netns exec "$ns" "$kwg" -f "$ifname" >"$tmp/$ifname.log" 2>&1 &
  else
    ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
      wireguard-go -f "$ifname" >"$tmp/$ifname.log" 2>&1 &
  fi
  pids+=($!)
  wait_socket "$ifname"
}

transfer() {  # transfer <ns> <if> <peer-pub> -> "rx tx"
  ip netns exec "$1" wg show "$2" transfer | awk -v k="$3" '$1 == k { print $2, $3 }'
}

run_pair() {
  local implA=$1 implB=$2
  echo "=== $implA ($nsA) <-> $implB ($nsB)"
  netns_up 192.168.77

  start "$nsA" "$implA" "$ifA"
  start "$nsB" "$implB" "$ifB"
  local privA pubA privB pubB pubC
  privA=$(wg genkey); pubA=$(echo "$privA" | wg pubkey)
  privB=$(wg genkey); pubB=$(echo "$privB" | wg pubkey)
  pubC=$(wg genkey | wg pubkey)
  echo "$privA" >"$tmp/a.key"
  echo "$privB" >"$tmp/b.key"
  inA wg set "$ifA" private-key "$tmp/a.key" listen-port 51820 \
    peer "$pubB" allowed-ips 10.77.0.2/32,fd77::2/128 endpoint 192.168.77.2:51820
  inB wg set "$ifB" private-key "$tmp/b.key" listen-port 51820 \
    peer "$pubA" allowed-ips 10.77.0.1/32,fd77::1/128 \
    peer "$pubC" allowed-ips 10.77.0.3/32
  inA ip addr add 10.77.0.1/24 dev "$ifA"
  inA ip addr add 10.77.0.3/32 dev "$ifA"
  inB ip addr add 10.77.0.2/24 dev "$ifB"
  inA ip addr add fd77::1/64 dev "$ifA" nodad
  inB ip addr add fd77::2/64 dev "$ifB" nodad
  inA ip link set "$ifA" up
  inB ip link set "$ifB" up

  step "ping both ways"
  inA ping -c 3 -i 0.2 -W 5 10.77.0.2 >/dev/null || fail "ping A->B"
  inB ping -c 3 -i 0.2 -W 5 10.77.0.1 >/dev/null || fail "ping B->A"
  inA ping -6 -c 2 -i 0.2 -W 5 fd77::2 >/dev/null || fail "ping6 A->B"
  inB ping -6 -c 2 -i 0.2 -W 5 fd77::1 >/dev/null || fail "ping6 B->A"

  step "exact byte counters"
  # A sender counts a datagram only once its send call has returned, which may be after the
  # other side has it: wait until the counters agree, for ten seconds at most.
  local a b
  for _ in $(seq 100); do
    a=$(transfer "$nsA" "$ifA" "$pubB")
    b=$(transfer "$nsB" "$ifB" "$pubA")
    read -r rxA txA <<<"$a"
    read -r rxB txB <<<"$b"
    [ "$txA" = "$rxB" ] && [ "$txB" = "$rxA" ] && break
    sleep 0.1
  done
  echo "A rx=$rxA tx=$txA; B rx=$rxB tx=$txB"
  [ "$txA" = "$rxB" ] && [ "$txB" = "$rxA" ] && [ "$txA" -gt 0 ] || fail "counters disagree"

  step "a peer's packet with another peer's inner source is dropped"
  local before after
  before=$(inB cat "/sys/class/net/$ifB/statistics/rx_packets")
  inA ping -c 3 -i 0.2 -W 1 -I 10.77.0.3 10.77.0.2 >/dev/null 2>&1 && fail "spoofed ping answered"
  after=$(inB cat "/sys/class/net/$ifB/statistics/rx_packets")
  [ "$before" = "$after" ] || fail "spoofed packets reached B's interface ($before -> $after)"

  step "wg set takes effect: the address moves to A"
  inB wg set "$ifB" peer "$pubA" allowed-ips 10.77.0.1/32,10.77.0.3/32
  inB wg show "$ifB" allowed-ips | grep -q "$pubA.*10.77.0.3/32" || fail "allowed-ips not shown"
  inA ping -c 2 -i 0.2 -W 5 -I 10.77.0.3 10.77.0.2 >/dev/null || fail "ping from moved address"
  inB wg set "$ifB" peer "$pubC" remove
  inB wg show "$ifB" peers | grep -q "$pubC" && fail "removed peer still listed"

  step "100 MB iperf3 A->B and B->A"
  iperf_server
  inA iperf3 -c 10.77.0.2 -n 100M -f m >"$tmp/iperf.out" 2>&1 || { cat "$tmp/iperf.out"; fail "iperf3 A->B"; }
  grep -E "receiver" "$tmp/iperf.out"
  iperf_server
  inA iperf3 -c 10.77.0.2 -n 100M -R -f m >"$tmp/iperf.out" 2>&1 || { cat "$tmp/iperf.out"; fail "iperf3 B->A"; }
  grep -E "receiver" "$tmp/iperf.out"

  step "tunnel MTU 8920: packets larger than 4 KB cross whole"
  inA ip link set "$ifA" mtu 8920
  inB ip link set "$ifB" mtu 8920
  inA ping -c 2 -i 0.2 -W 5 -M do -s 8000 10.77.0.2 >/dev/null || fail "8 KB ping A->B"
  inB ping -c 2 -i 0.2 -W 5 -M do -s 8000 10.77.0.1 >/dev/null || fail "8 KB ping B->A"

  step "roaming: A moves to a new outer address, the session stays"
  local hsB
  hsB=$(inB wg show "$ifB" latest-handshakes | awk -v k="$pubA" '$1 == k { print $2 }')
  # Deleting a primary address takes its secondaries along unless they are promoted.
  inA sysctl -qw "net.ipv4.conf.vA$id.promote_secondaries=1"
  inA ip addr add 192.168.77.11/24 dev "vA$id"
  inA ip addr del 192.168.77.1/24 dev "vA$id"
  if [ "$implA" = wireguard-go ]; then
    # wireguard-go keeps sending from the vanished source address until its endpoint is set
    # again; what is under test here is the other side learning the new address.
    inA wg set "$ifA" peer "$pubB" endpoint 192.168.77.2:51820
  fi
  inA ping -c 3 -i 0.2 -W 5 10.77.0.2 >/dev/null || fail "ping after roaming"
  inB wg show "$ifB" endpoints | grep -q "192.168.77.11:" || fail "B did not learn A's new address"
  inB ping -c 2 -i 0.2 -W 5 10.77.0.1 >/dev/null || fail "ping B->A after roaming"
  local hsB2
  hsB2=$(inB wg show "$ifB" latest-handshakes | awk -v k="$pubA" '$1 == k { print $2 }')
  [ "$hsB" = "$hsB2" ] || echo "note: a new handshake happened while roaming ($hsB -> $hsB2)"

  step "wg set: a new listen port takes effect"
  inB wg set "$ifB" listen-port 51821
  inA wg set "$ifA" peer "$pubB" endpoint 192.168.77.2:51821
  inA ping -c 2 -i 0.2 -W 5 10.77.0.2 >/dev/null || fail "ping after the port change"
  inB wg show "$ifB" listen-port | grep -qx 51821 || fail "listen port not shown"

  if [ "$implA:$implB" = korvane:korvane ]; then
    # A second interface in A, to be refused A's port and to take a very long configuration.
    local ifX=${ifA}x out
    start "$nsA" korvane "$ifX"
    step "wg set: a busy port is refused with the system's reason"
    out=$(inA wg set "$ifX" listen-port 51820 2>&1) && fail "a busy port was taken"
    echo "$out"
    grep -q "Address already in use" <<<"$out" || fail "wg did not print the reason"
    step "wg setconf: 130,560 allowed IPs apply completely"
    {
      echo "[Interface]"
      echo "PrivateKey = $(wg genkey)"
      echo "[Peer]"
      echo "PublicKey = $pubC"
      awk 'BEGIN { for (i = 0; i < 130560; i++) printf "AllowedIPs = 10.%d.%d.%d/32\n", int(i / 65536), int(i / 256) % 256, i % 256 }'
    } >"$tmp/big.conf"
    inA wg setconf "$ifX" "$tmp/big.conf" || fail "wg setconf of the long file"
    out=$(inA wg show "$ifX" allowed-ips | wc -w)
    [ "$out" = 130561 ] || fail "long file applied partly: $out words"
    kill -TERM "${pids[-1]}"
    wait "${pids[-1]}" || fail "the second korvane-wg exited with $?"
    unset 'pids[-1]'
  fi

  if [ "$implA" = korvane ]; then
    step "deleting the interface ends korvane-wg"
    inA ip link del "$ifA"
    for _ in $(seq 100); do kill -0 "${pids[0]}" 2>/dev/null || break; sleep 0.1; done
    kill -0 "${pids[0]}" 2>/dev/null && fail "korvane-wg still runs without its interface"
    wait "${pids[0]}" || fail "korvane-wg exited with $? after its interface went"
    pids=("${pids[@]:1}")
  fi

  step "clean exit on SIGTERM"
  for p in "${pids[@]}"; do kill -TERM "$p"; done
  for p in "${pids[@]}"; do wait "$p" || fail "process $p exited with $?"; done
  pids=()
  [ ! -e "/var/run/wireguard/$ifA.sock" ] && [ ! -e "/var/run/wireguard/$ifB.sock" ] || fail "socket left behind"
  netns_down
}

pairs=${KORVANE_NETNS_PAIRS:-"korvane:korvane korvane:wireguard-go wireguard-go:korvane"}
for pair in $pairs; do
  run_pair "${pair%%:*}" "${pair##*:}"
done
echo "PASS"
