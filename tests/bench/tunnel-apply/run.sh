#!/usr/bin/env bash
# Bringing the tunnel up, ours against wg-quick with wireguard-go, both in this run: in
# namespace A the tunnel is brought to a configuration with one peer (a wireguard-go in
# namespace B), and the time from the start of the apply to the first ping answer through the
# new tunnel is taken; then a changed peer set (a second peer added) is applied again and
# timed until that peer's route is in place. Ours: wg::Apply in a running process. Theirs:
# `wg-quick up` (wireguard-go), and `wg syncconf` plus the new route for the change.
# Never fails on a figure. Large peer sets (set, get, shutdown, pings during sets) are
# peers.sh, beside this file.
#
#   tests/bench/tunnel-apply/run.sh [path/to/tunnel_apply_bench]
# Without a path it builds the program in Release under build/release. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
prog=${1:-}
rounds=${BENCH_ROUNDS:-5}
if [ -z "$prog" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=ON >/dev/null
  cmake --build "$root/build/release" --target tunnel_apply_bench >/dev/null
  prog=$root/build/release/tests/bench/tunnel-apply/tunnel_apply_bench
fi
[ "$(id -u)" = 0 ] || { echo "bench: needs root"; exit 1; }
for tool in ip wg wg-quick wireguard-go ping python3; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool"; exit 1; }
done

# shellcheck source=scripts/lib/netns.sh
. "$root/scripts/lib/netns.sh"
netns_names ka
now_us() { echo $(( $(date +%s%N) / 1000 )); }
first_ping() { until inA ping -c 1 -W 1 -i 0.01 "$1" >/dev/null 2>&1; do :; done; }

netns_up 192.168.79
umask 077
wg genkey >"$tmp/a.key"; wg genkey >"$tmp/b.key"; wg genkey >"$tmp/c.key"
privA=$(cat "$tmp/a.key"); pubA=$(wg pubkey <"$tmp/a.key")
pubB=$(wg pubkey <"$tmp/b.key"); pubC=$(wg pubkey <"$tmp/c.key")

# The peer: wireguard-go in B, the same for both sides under test.
inB env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go "$ifB" >"$tmp/b.log" 2>&1
inB wg set "$ifB" private-key "$tmp/b.key" listen-port 51820 peer "$pubA" allowed-ips 100.64.0.1/32
inB ip addr add 100.64.0.2/32 dev "$ifB"
inB ip link set "$ifB" up
inB ip route add 100.64.0.1/32 dev "$ifB"

peerB="b,$pubB,100.64.0.2,192.168.79.2:51820"
peerC="c,$pubC,100.64.0.3,192.168.79.3:51820"

# Ours: one process keeps the tunnel, as the client does.
mkfifo "$tmp/in" "$tmp/out"
inA "$prog" "$tmp" <"$tmp/in" >"$tmp/out" 2>"$tmp/ours.err" &
pids+=($!)
exec {to}>"$tmp/in"; exec {from}<"$tmp/out"
ask() { echo "$*" >&"$to"; read -r -t 120 -u "$from" reply; [[ $reply == ok* ]] || { echo "bench: $reply"; exit 1; }; }

conf=$tmp/wgka.conf
write_conf() {
  { printf '[Interface]\nPrivateKey = %s\nAddress = 100.64.0.1/32\nListenPort = 51820\nMTU = 1280\n\n' "$privA"
    printf '[Peer]\nPublicKey = %s\nAllowedIPs = 100.64.0.2/32\nEndpoint = 192.168.79.2:51820\nPersistentKeepalive = 25\n' "$pubB"
    if [ "${1:-}" = two ]; then
      printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = 100.64.0.3/32\nEndpoint = 192.168.79.3:51820\nPersistentKeepalive = 25\n' "$pubC"
    fi; } >"$conf"
}

declare -a ours_up ours_re theirs_up theirs_re
for r in $(seq "$rounds"); do
  # B forgets the last session so each first ping needs a new handshake.
  inB wg set "$ifB" peer "$pubA" remove
  inB wg set "$ifB" peer "$pubA" allowed-ips 100.64.0.1/32

  t0=$(now_us)
  ask apply "$privA" 100.64.0.1/32 51820 "$peerB"
  first_ping 100.64.0.2
  ours_up+=($(( $(now_us) - t0 )))
  t0=$(now_us)
  ask apply "$privA" 100.64.0.1/32 51820 "$peerB" "$peerC"
  inA ip route show 100.64.0.3 | grep korvane0 >/dev/null || { echo "bench: no route after re-apply"; exit 1; }
  ours_re+=($(( $(now_us) - t0 )))
  ask teardown

  inB wg set "$ifB" peer "$pubA" remove
  inB wg set "$ifB" peer "$pubA" allowed-ips 100.64.0.1/32
  write_conf one
  t0=$(now_us)
  inA env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wg-quick up "$conf" >"$tmp/wgquick.log" 2>&1
  first_ping 100.64.0.2
  theirs_up+=($(( $(now_us) - t0 )))
  write_conf two
  t0=$(now_us)
  inA bash -c "wg syncconf wgka <(wg-quick strip '$conf') && ip route add 100.64.0.3/32 dev wgka"
  theirs_re+=($(( $(now_us) - t0 )))
  inA env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go wg-quick down "$conf" >/dev/null 2>&1
done
grep -q "userspace" "$tmp/wgquick.log" && rival="wg-quick + wireguard-go" || rival="wg-quick (kernel module!)"

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ms() { python3 -c "print(f'{$1/1000:.1f}')"; }
ou=$(median "${ours_up[@]}"); tu=$(median "${theirs_up[@]}")
orr=$(median "${ours_re[@]}"); trr=$(median "${theirs_re[@]}")
printf '\nmedian of %d rounds (ms)                 %12s %26s %8s\n' "$rounds" "ours" "$rival" "ratio"
printf '%-40s %12s %26s %8s\n' "apply to first ping answer" "$(ms "$ou")" "$(ms "$tu")" "$(python3 -c "print(f'{$ou/$tu:.2f}')")"
printf '%-40s %12s %26s %8s\n' "re-apply with one more peer" "$(ms "$orr")" "$(ms "$trr")" "$(python3 -c "print(f'{$orr/$trr:.2f}')")"
ask quit
