#!/usr/bin/env bash
# The tunnel driver for real, between network namespaces:
#   C  the control plane on 10.9.0.1, and the router between A, B and W
#   A  an App (10.1.0.2) that later uses B as its exit node
#   B  an App (10.2.0.2) that offers itself as exit node and advertises 10.3.0.0/24, the link
#      to I, which is also its way out
#   I  "the internet": 198.51.100.1, reachable only through B (and only masqueraded)
#   W  wireguard-go configured with `wg` from the control plane's peer list
# Checks: pings both ways through korvane0 and the byte counters, an unchanged re-apply that
# changes nothing on the system, a standard peer joining and being removed again, the subnet,
# the exit node with the control plane kept on the physical gateway, and a teardown that
# leaves no address, route or nftables table behind.
# Needs root, /dev/net/tun, ip, nft, wg, wireguard-go, ping. Exit code 77 means skipped.
set -euo pipefail

tool=${1:?usage: netns_tunnel.sh path/to/tunnel_tool}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for t in ip nft wg wireguard-go ping; do
  command -v "$t" >/dev/null || skip "needs $t"
done
ip netns add "ktprobe$$" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "ktprobe$$"

# shellcheck source=scripts/lib/netns.sh
. "$(dirname "$0")/../../../scripts/lib/netns.sh"
netns_names kt
nsC="ktC$id"; nsI="ktI$id"; nsW="ktW$id"
cleanup() {
  set +e
  local tag
  for tag in "${!IN[@]}"; do echo quit >&"${IN[$tag]}" 2>/dev/null; done
  netns_cleanup
  for ns in "$nsC" "$nsI" "$nsW"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  rm -f "/var/run/wireguard/wgw$id.sock"
}
trap cleanup EXIT INT TERM
declare -A IN OUT

in_() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
fail() {
  echo "FAIL: $*"
  for ns in "$nsA" "$nsB"; do
    echo "  [$ns]"; in_ "$ns" ip addr show 2>&1 | sed 's/^/    /'; in_ "$ns" ip route 2>&1 | sed 's/^/    /'
  done
  for f in "$tmp"/*.err; do [ -s "$f" ] && { echo "  $f:"; sed 's/^/    /' "$f"; }; done
  exit 1
}
step() { echo "--- $*"; }
# grep -q without ending the pipe early: a writer cut short would fail the pipeline.
gq() { grep "$@" >/dev/null; }

# start <tag> <namespace> <tool arguments...>: the tool answers one line per command.
start() {
  local tag=$1 ns=$2 fd greeting
  shift 2
  mkfifo "$tmp/$tag.in" "$tmp/$tag.out"
  ip netns exec "$ns" "$tool" "$@" <"$tmp/$tag.in" >"$tmp/$tag.out" 2>"$tmp/$tag.err" &
  pids+=($!)
  exec {fd}>"$tmp/$tag.in"; IN[$tag]=$fd
  exec {fd}<"$tmp/$tag.out"; OUT[$tag]=$fd
  read -r -t 60 -u "${OUT[$tag]}" greeting || fail "$tag did not start"
  [[ $greeting == ok* ]] || fail "$tag: $greeting"
  eval "greet_$tag=\${greeting#ok }"
}
# ask <tag> <command...>: prints the answer without its "ok "; fails on "err".
ask() {
  local tag=$1 reply
  shift
  echo "$*" >&"${IN[$tag]}"
  read -r -t 240 -u "${OUT[$tag]}" reply || fail "$tag gave no answer to: $*"
  [[ $reply == ok* ]] || fail "$tag: $* -> $reply"
  echo "${reply#ok}" | sed 's/^ //'
}
# until_ok <what> <command...>: waits up to 30 s for the command to succeed.
until_ok() {
  local what=$1
  shift
  netns_wait 30 "$@" || fail "$what"
}
pings() { until_ok "ping $2 from $1" in_ "$1" ping -c 1 -W 1 "$2"; }

step "namespaces"
for ns in "$nsA" "$nsB" "$nsC" "$nsI" "$nsW"; do ip netns add "$ns"; in_ "$ns" ip link set lo up; done
link() {  # link <ns1> <addr1> <ns2> <addr2> <name>
  ip link add "x$5$id" netns "$1" type veth peer name "y$5$id" netns "$3"
  in_ "$1" ip addr add "$2/24" dev "x$5$id"; in_ "$1" ip link set "x$5$id" up
  in_ "$3" ip addr add "$4/24" dev "y$5$id"; in_ "$3" ip link set "y$5$id" up
}
link "$nsA" 10.1.0.2 "$nsC" 10.1.0.1 a
link "$nsB" 10.2.0.2 "$nsC" 10.2.0.1 b
link "$nsB" 10.3.0.2 "$nsI" 10.3.0.1 i
link "$nsW" 10.4.0.2 "$nsC" 10.4.0.1 w
in_ "$nsC" ip addr add 10.9.0.1/32 dev lo
in_ "$nsC" sysctl -qw net.ipv4.ip_forward=1
in_ "$nsA" ip route add default via 10.1.0.1
in_ "$nsW" ip route add default via 10.4.0.1
in_ "$nsB" ip route add 10.1.0.0/24 via 10.2.0.1
in_ "$nsB" ip route add 10.4.0.0/24 via 10.2.0.1
in_ "$nsB" ip route add 10.9.0.1/32 via 10.2.0.1
in_ "$nsB" ip route add default via 10.3.0.1
in_ "$nsI" ip addr add 198.51.100.1/32 dev lo
in_ "$nsB" sysctl -qw net.ipv4.ip_forward=0

start cp "$nsC" control 10.9.0.1
url=$greet_cp
net=$(ask cp account lin pw-lin)
start a "$nsA" node "$tmp/a" 10.1.0.2 10.9.0.1
start b "$nsB" node "$tmp/b" 10.2.0.2 10.9.0.1

step "sign-in brings korvane0 up on both sides"
ask a signin "$url" lin pw-lin >/dev/null
ask b signin "$url" lin pw-lin >/dev/null
ask a refresh >/dev/null  # A learns of B
read -r phaseA vipA idA pubA _ runA <<<"$(ask a status)"
read -r phaseB vipB idB pubB _ runB <<<"$(ask b status)"
[ "$phaseA $runA" = "connected running" ] && [ "$phaseB $runB" = "connected running" ] || fail "not connected: A $phaseA $runA, B $phaseB $runB"
in_ "$nsA" ip -4 -o addr show dev korvane0 | gq "inet $vipA/32" || fail "A has no tunnel address"
[ "$(in_ "$nsA" cat /sys/class/net/korvane0/mtu)" = 1280 ] || fail "MTU is not 1280"
in_ "$nsA" ip route show "$vipB" | gq "dev korvane0" || fail "A has no route to B"
in_ "$nsA" nft list table inet t-saly | gq "iifname \"korvane0\" ip daddr $vipA accept" || fail "A has no input rule"

step "ping both ways; the counters grow by what crossed"
read -r rx0 tx0 <<<"$(ask a counters)"
pings "$nsA" "$vipB"
pings "$nsB" "$vipA"
in_ "$nsA" ping -c 3 -i 0.2 -s 1000 -W 2 "$vipB" >/dev/null || fail "ping A->B"
read -r rx1 tx1 <<<"$(ask a counters)"
echo "A counters: rx $rx0 -> $rx1, tx $tx0 -> $tx1"
[ $((tx1 - tx0)) -ge 3000 ] && [ $((rx1 - rx0)) -ge 3000 ] || fail "counters did not grow by three 1000-byte pings"

step "an unchanged re-apply changes nothing on the system"
in_ "$nsA" ip monitor address route link >"$tmp/ipmon" 2>&1 &
mon1=$!; pids+=("$mon1")
in_ "$nsA" nft monitor >"$tmp/nftmon" 2>&1 &
mon2=$!; pids+=("$mon2")
# The monitors listen once they report changes made for the purpose; a last marker, once
# seen, means every earlier event has been written.
for i in $(seq 100); do
  grep -q 192.0.2.99 "$tmp/ipmon" && grep -q ktmark "$tmp/nftmon" && break
  in_ "$nsA" ip route replace 192.0.2.99/32 dev lo
  in_ "$nsA" nft add table inet ktmark
  sleep 0.1
done
in_ "$nsA" ip route add 192.0.2.97/32 dev lo
in_ "$nsA" nft add table inet ktmark2
until_ok "ip monitor ready" grep -q 192.0.2.97 "$tmp/ipmon"
until_ok "nft monitor ready" grep -q ktmark2 "$tmp/nftmon"
lines_ip=$(wc -l <"$tmp/ipmon"); lines_nft=$(wc -l <"$tmp/nftmon")
ask a connect >/dev/null
# A marker after the re-apply: once it shows, anything the re-apply did would be there too.
in_ "$nsA" ip route add 192.0.2.98/32 dev lo
in_ "$nsA" nft add table inet ktmark3
until_ok "marker seen" grep -q 192.0.2.98 "$tmp/ipmon"
until_ok "nft marker seen" grep -q ktmark3 "$tmp/nftmon"
kill "$mon1" "$mon2"
extra=$(tail -n +"$((lines_ip + 1))" "$tmp/ipmon" | grep -v 192.0.2.98 || true)
extra_nft=$(tail -n +"$((lines_nft + 1))" "$tmp/nftmon" | grep -v -e ktmark3 -e '^# new generation' || true)
[ -z "$extra" ] && [ -z "$extra_nft" ] || fail "re-apply changed the system: $extra $extra_nft"
for r in 192.0.2.97 192.0.2.98 192.0.2.99; do in_ "$nsA" ip route del "$r/32" dev lo; done
for t in ktmark ktmark2 ktmark3; do in_ "$nsA" nft delete table inet "$t"; done

step "a wireguard-go peer joins from the peer list, and loses its route when removed"
(umask 077; wg genkey >"$tmp/w.key")
pubW=$(wg pubkey <"$tmp/w.key")
read -r idW vipW <<<"$(ask cp peer "$net" standard "$pubW" 10.4.0.2:51820)"
in_ "$nsW" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go "wgw$id" >"$tmp/wg.log" 2>&1
until_ok "wireguard-go socket" test -S "/var/run/wireguard/wgw$id.sock"
in_ "$nsW" wg set "wgw$id" private-key "$tmp/w.key" listen-port 51820 \
  peer "$pubA" allowed-ips "$vipA/32" endpoint 10.1.0.2:51820 \
  peer "$pubB" allowed-ips "$vipB/32" endpoint 10.2.0.2:51820
in_ "$nsW" ip addr add "$vipW/32" dev "wgw$id"
in_ "$nsW" ip link set "wgw$id" up
in_ "$nsW" ip route add "$vipA/32" dev "wgw$id"
in_ "$nsW" ip route add "$vipB/32" dev "wgw$id"
ask a refresh >/dev/null
ask b refresh >/dev/null
pings "$nsW" "$vipA"
pings "$nsW" "$vipB"
pings "$nsA" "$vipW"
in_ "$nsW" wg show "wgw$id" transfer | awk -v k="$pubA" '$1 == k && $2 > 0 && $3 > 0 { ok = 1 } END { exit !ok }' ||
  fail "wg shows no traffic with A"
ask cp remove "$idW" >/dev/null
ask a refresh >/dev/null
[ -z "$(in_ "$nsA" ip route show "$vipW")" ] || fail "A still routes to the removed peer"
in_ "$nsA" ip route show "$vipB" | gq korvane0 || fail "A lost its route to B"

step "subnet and exit node offered by B"
in_ "$nsA" ping -c 1 -W 1 198.51.100.1 >/dev/null 2>&1 && fail "the internet is reachable without the exit node"
ask b features 1 - 10.3.0.0/24 >/dev/null
[ "$(in_ "$nsB" sysctl -n net.ipv4.ip_forward)" = 1 ] || fail "B does not forward"
in_ "$nsB" nft list table inet t-saly | gq masquerade || fail "B has no masquerade"
ask a features 0 "$idB" - >/dev/null
in_ "$nsA" ip route show 10.3.0.0/24 | gq korvane0 || fail "A has no route to B's subnet"
pings "$nsA" 10.3.0.1
pings "$nsA" 198.51.100.1
in_ "$nsA" ip route get 198.51.100.1 | gq "dev korvane0" || fail "the internet is not reached through the tunnel"
in_ "$nsA" ip route get 10.9.0.1 | gq "via 10.1.0.1" || fail "the control plane is not kept on the gateway"
in_ "$nsA" ip route get 10.2.0.2 | gq "via 10.1.0.1" || fail "the exit node's endpoint is not kept on the gateway"
ask a refresh >/dev/null  # the control plane still answers
pings "$nsA" "$vipB"

step "teardown leaves nothing of ours"
ask a disconnect >/dev/null
ask b disconnect >/dev/null
for ns in "$nsA" "$nsB"; do
  in_ "$ns" ip link show korvane0 >/dev/null 2>&1 && fail "korvane0 still exists in $ns"
  in_ "$ns" ip -4 addr show | gq "inet 100\.64\." && fail "a mesh address is left in $ns"
  in_ "$ns" ip route show | gq -E "korvane0|100\.64\." && fail "a tunnel route is left in $ns"
  in_ "$ns" nft list tables | gq t-saly && fail "the nftables table is left in $ns"
done
[ -z "$(in_ "$nsA" ip route show 10.9.0.1/32)" ] || fail "the bypass host route is left in A"
[ "$(in_ "$nsB" sysctl -n net.ipv4.ip_forward)" = 0 ] || fail "B still forwards"
read -r phaseA _ <<<"$(ask a status)"
[ "$phaseA" = disconnected ] || fail "A is $phaseA after disconnecting"
echo "PASS"
