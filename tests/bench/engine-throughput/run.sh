#!/usr/bin/env bash
# korvane-wg against wireguard-go and against the plain veth link, all measured in this run:
# two network namespaces joined by veth, the same implementation at both ends. Single-stream
# TCP with iperf3 each way (and over bare veth), 100-byte UDP (packets a second delivered
# flat out, then the loss when sent at that rate; from one iperf3 sender, and summed over
# several senders in parallel, also over bare veth, since one iperf3 process runs out of CPU
# before the engine does), TCP with 100-byte writes, the latency the
# tunnel adds to ping at idle and under a bulk transfer the other way, and ping while 60,000
# handshake initiations a second hit the listening side (plus how long a fresh handshake
# takes during that flood). Also CPU seconds per gigabit, the time from the first `wg set`
# to the first ping answer, idle RSS and idle CPU. Never fails on a figure.
#
#   tests/bench/engine-throughput/run.sh [path/to/korvane-wg]
# Without a path it builds korvane-wg in Release under build/release. Needs root.
# BENCH_SECONDS sets the length of each transfer (10), BENCH_UDP_SENDERS the number of parallel
# UDP senders (4).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
kwg=${1:-}
seconds=${BENCH_SECONDS:-10}
senders=${BENCH_UDP_SENDERS:-4}
if [ -z "$kwg" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target korvane-wg >/dev/null
  kwg=$root/build/release/src/cmd/korvane-wg/korvane-wg
fi
[ "$(id -u)" = 0 ] || { echo "bench: needs root"; exit 1; }
for tool in ip wg wireguard-go iperf3 ping python3; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool"; exit 1; }
done

# shellcheck source=scripts/lib/netns.sh
. "$root/scripts/lib/netns.sh"
netns_names kb
now_ns() { date +%s%N; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
wait_socket() {
  netns_wait 10 test -S "/var/run/wireguard/$1.sock" && return 0
  echo "bench: no socket for $1"; exit 1
}
start() {
  if [ "$2" = korvane ]; then
    ip netns exec "$1" "$kwg" -f "$3" >"$tmp/$3.log" 2>&1 &
  else
    ip netns exec "$1" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$3" >"$tmp/$3.log" 2>&1 &
  fi
  pids+=($!)
  wait_socket "$3"
}

declare -A result
hz=$(getconf CLK_TCK)

iperf_up() {  # iperf_up <addr> [port]: a one-off iperf3 server in B, listening before this returns
  local port=${2:-5201}
  inB iperf3 -s -1 -D -B "$1" -p "$port" >/dev/null
  netns_wait 5 iperf_listens "$port" || true
}
iperf_listens() { [ -n "$(inB ss -Hltn "sport = :$1")" ]; }
json() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$tmp/iperf.json" "$1"; }
avg_rtt() { awk -F/ '/^rtt|^round-trip/ { print $5 }'; }
max_rtt() { awk -F/ '/^rtt|^round-trip/ { print $6 }'; }

# Initiations with a valid mac1 for the given public key (so they pass the cheap check and
# cost the receiver real work) and random contents, paced to `rate` a second.
flood() {  # flood <ns> <src-ip> <dst-ip> <pubkey-b64> <rate> <seconds>
  ip netns exec "$1" python3 - "$2" "$3" "$4" "$5" "$6" <<'PY'
import base64, hashlib, os, socket, sys, time
src, dst, pub, rate, secs = sys.argv[1], sys.argv[2], base64.b64decode(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
key = hashlib.blake2s(b"mac1----" + pub).digest()
msgs = []
for _ in range(256):
    body = b"\x01\x00\x00\x00" + os.urandom(4 + 32 + 48 + 28)
    msgs.append(body + hashlib.blake2s(body, key=key, digest_size=16).digest() + bytes(16))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
start = time.monotonic(); sent = 0
while True:
    now = time.monotonic() - start
    if now >= secs: break
    due = int(now * rate)
    while sent < due:
        try: s.sendto(msgs[sent & 255], (dst, 51820))
        except OSError: pass
        sent += 1
    time.sleep(0.001)
print(sent)
PY
}

# 100-byte UDP from `senders` iperf3 clients in A at once, each to its own server in B on its
# own port, at the given -b rate each (0: flat out); results in $tmp/udp<i>.json.
udp_round() {  # udp_round <addr> <rate> [seconds]
  local i cp=()
  for i in $(seq "$senders"); do iperf_up "$1" $((5300 + i)); done
  for i in $(seq "$senders"); do
    inA iperf3 -c "$1" -p $((5300 + i)) -u -l 100 -b "$2" -t "${3:-$seconds}" -J >"$tmp/udp$i.json" &
    cp+=($!)
  done
  wait "${cp[@]}" || true
}
udp_sum() {  # prints the packets a second delivered, summed, and the loss over all sent (%)
  python3 - "$tmp" "$senders" <<'PY'
import json, sys
rate = sent = lost = 0
for i in range(1, int(sys.argv[2]) + 1):
    try:
        s = json.load(open(f"{sys.argv[1]}/udp{i}.json"))["end"]["sum"]
    except (OSError, ValueError, KeyError):
        continue  # a sender that failed counts as nothing delivered
    rate += (s["packets"] - s["lost_packets"]) / s["seconds"]
    sent += s["packets"]; lost += s["lost_packets"]
print(int(rate), round(100 * lost / sent, 2) if sent else "none")
PY
}
# Flat out first; since several senders flat out mostly measure the drops of an overflowing
# queue, then the offered rate is stepped from what flat out delivered, in shorter rounds:
# half again up while the loss stays under 1 % (and the senders keep up with the rate asked;
# if not, they are the limit), a fifth down while it does not, and once halfway back after
# the first step up that fails. The most delivered under 1 % loss is kept. Sets
# result[<key>,mudpflat] (kpps), result[<key>,mudpkpps] and result[<key>,mudploss].
udp_parallel() {  # udp_parallel <key> <addr>
  local pps loss rate best=0 bestloss=none up="" short=$(( seconds / 2 > 2 ? seconds / 2 : 2 ))
  udp_round "$2" 0
  read -r pps _ < <(udp_sum)
  result[$1,mudpflat]=$(( pps / 1000 ))
  rate=$pps
  for _ in 1 2 3 4 5 6 7 8; do
    [ "$rate" -gt 0 ] || break
    udp_round "$2" "$(( rate * 800 / senders ))" "$short"
    read -r pps loss < <(udp_sum)
    if [ "$loss" != none ] && python3 -c "import sys; sys.exit(0 if $loss < 1 else 1)"; then
      if [ "$pps" -gt "$best" ]; then best=$pps; bestloss=$loss; fi
      [ "$up" = no ] || [ "$up" = half ] && break  # came down to a rate that holds
      [ $(( pps * 10 )) -ge $(( rate * 9 )) ] || break
      up=yes; rate=$(( rate * 3 / 2 ))
    else
      [ "$up" = half ] && break
      if [ "$up" = yes ]; then  # went up past what holds: once more, halfway back
        up=half; rate=$(( rate * 5 / 6 )); continue
      fi
      up=no; rate=$(( rate * 4 / 5 ))
    fi
  done
  result[$1,mudpkpps]=$(( best / 1000 ))
  result[$1,mudploss]=$bestloss
}

measure_veth() {
  netns_up 192.168.78
  iperf_up 192.168.78.2
  inA iperf3 -c 192.168.78.2 -t "$seconds" -J >"$tmp/iperf.json"
  result[veth,up]=$(json 'round(d["end"]["sum_received"]["bits_per_second"]/1e6)')
  result[veth,ping]=$(inA ping -c 20 -i 0.05 -q 192.168.78.2 | avg_rtt)
  udp_parallel veth 192.168.78.2
  netns_down
}

measure() {
  local impl=$1
  netns_up 192.168.78
  start "$nsA" "$impl" "$ifA"; local pa=${pids[-1]}
  start "$nsB" "$impl" "$ifB"; local pb=${pids[-1]}
  wg genkey >"$tmp/a.key"; wg genkey >"$tmp/b.key"
  local pubA pubB
  pubA=$(wg pubkey <"$tmp/a.key"); pubB=$(wg pubkey <"$tmp/b.key")
  inA ip addr add 10.78.0.1/24 dev "$ifA"; inB ip addr add 10.78.0.2/24 dev "$ifB"
  inA ip link set "$ifA" up; inB ip link set "$ifB" up

  local t0 t1
  t0=$(now_ns)
  inB wg set "$ifB" private-key "$tmp/b.key" listen-port 51820 peer "$pubA" allowed-ips 10.78.0.1/32
  inA wg set "$ifA" private-key "$tmp/a.key" listen-port 51820 peer "$pubB" allowed-ips 10.78.0.2/32 \
    endpoint 192.168.78.2:51820
  until inA ping -c 1 -W 1 -i 0.01 10.78.0.2 >/dev/null 2>&1; do :; done
  t1=$(now_ns)
  result[$impl,firstping]=$(( (t1 - t0) / 1000000 ))

  for dir in up down; do
    local flag="" c0 c1
    [ "$dir" = down ] && flag=-R
    inB iperf3 -s -1 -D -B 10.78.0.2 >/dev/null
    sleep 0.3
    c0=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
    # BENCH_PERF=1: where korvane-wg spends its time during the first transfer.
    local perfpid=""
    if [ -n "${BENCH_PERF:-}" ] && [ "$impl" = korvane ] && [ "$dir" = up ] && command -v perf >/dev/null; then
      perf record -q -p "$pa,$pb" -o "$tmp/perf.data" -- sleep "$seconds" >/dev/null 2>&1 &
      perfpid=$!
    fi
    inA iperf3 -c 10.78.0.2 -t "$seconds" $flag -J >"$tmp/iperf.json"
    if [ -n "$perfpid" ]; then
      wait "$perfpid" || true
      perf report -i "$tmp/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
        grep -E '^ +[0-9.]+%' | cut -c1-110 | head -25 >"$tmp/perf.top" || true
    fi
    c1=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
    local bps
    bps=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"])' "$tmp/iperf.json")
    result[$impl,$dir]=$(python3 -c "print(f'{$bps/1e6:.0f}')")
    # CPU seconds of both engines per gigabit carried.
    result[$impl,cpu$dir]=$(python3 -c "print(f'{($c1-$c0)/$hz / ($bps*$seconds/1e9):.2f}')")
  done

  # 100-byte UDP: flat out, then at the rate delivered flat out.
  iperf_up 10.78.0.2
  inA iperf3 -c 10.78.0.2 -u -l 100 -b 0 -t "$seconds" -J >"$tmp/iperf.json"
  local pps
  pps=$(json 'int(d["end"]["sum"]["packets"]*(1-d["end"]["sum"]["lost_percent"]/100)/d["end"]["sum"]["seconds"])')
  result[$impl,udpkpps]=$(python3 -c "print(f'{$pps/1000:.0f}')")
  iperf_up 10.78.0.2
  inA iperf3 -c 10.78.0.2 -u -l 100 -b "$((pps * 800))" -t "$seconds" -J >"$tmp/iperf.json"
  result[$impl,udploss]=$(json 'round(d["end"]["sum"]["lost_percent"], 2)')
  udp_parallel "$impl" 10.78.0.2

  # TCP written 100 bytes at a time.
  iperf_up 10.78.0.2
  inA iperf3 -c 10.78.0.2 -l 100 -t "$seconds" -J >"$tmp/iperf.json"
  result[$impl,tcp100]=$(json 'round(d["end"]["sum_received"]["bits_per_second"]/1e6)')

  # Latency at idle, then with a bulk transfer B->A while A pings B.
  result[$impl,ping]=$(inA ping -c 20 -i 0.05 -q 10.78.0.2 | avg_rtt)
  iperf_up 10.78.0.2
  inA iperf3 -c 10.78.0.2 -R -t 6 >/dev/null &
  local ip=$!
  sleep 1.5
  result[$impl,pingload]=$(inA ping -c 40 -i 0.05 -q 10.78.0.2 | avg_rtt)
  wait "$ip" || true

  # A flood of initiations at B from another address in A, while A pings B; then a fresh
  # handshake in the middle of it.
  inA ip addr add 192.168.78.3/24 dev "vA$id"
  flood "$nsA" 192.168.78.3 192.168.78.2 "$pubB" 60000 12 >"$tmp/flood.out" &
  local fp=$!
  sleep 1
  inA ping -c 60 -i 0.05 -q 10.78.0.2 >"$tmp/ping.out" 2>&1 || true
  result[$impl,floodavg]=$(avg_rtt <"$tmp/ping.out")
  result[$impl,floodmax]=$(max_rtt <"$tmp/ping.out")
  inA wg set "$ifA" peer "$pubB" remove
  inA wg set "$ifA" peer "$pubB" allowed-ips 10.78.0.2/32 endpoint 192.168.78.2:51820
  t0=$(now_ns)
  result[$impl,floodhs]=timeout
  for _ in $(seq 60); do
    if inA ping -c 1 -W 1 10.78.0.2 >/dev/null 2>&1; then result[$impl,floodhs]=$(( ($(now_ns) - t0) / 1000000 )); break; fi
  done
  wait "$fp" || true
  result[$impl,floodsent]=$(cat "$tmp/flood.out")

  sleep 3
  local i0 i1
  i0=$(cpu_ticks "$pa"); sleep 5; i1=$(cpu_ticks "$pa")
  result[$impl,idlecpu]=$(( i1 - i0 ))
  result[$impl,rss]=$(awk '/VmRSS/ { print $2 }' "/proc/$pa/status")

  kill "$pa" "$pb"; wait "$pa" "$pb" 2>/dev/null || true
  pids=()
  netns_down
}

measure_veth
measure wireguard-go
measure korvane

ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
if [ -s "$tmp/perf.top" ]; then
  echo; echo "korvane-wg, both ends, TCP A->B: where the time goes (perf, self time)"; cat "$tmp/perf.top"
fi
printf '\n%-32s %14s %14s %8s\n' "figure" "korvane-wg" "wireguard-go" "ratio"
printf '%-32s %14s %14s %8s\n' "TCP A->B (Mbit/s)" "${result[korvane,up]}" "${result[wireguard-go,up]}" "$(ratio "${result[korvane,up]}" "${result[wireguard-go,up]}")"
printf '%-32s %14s %14s %8s\n' "TCP B->A (Mbit/s)" "${result[korvane,down]}" "${result[wireguard-go,down]}" "$(ratio "${result[korvane,down]}" "${result[wireguard-go,down]}")"
printf '%-32s %14s %14s %8s\n' "TCP A->B vs plain veth" "${result[korvane,up]}" "${result[veth,up]}" "$(ratio "${result[korvane,up]}" "${result[veth,up]}")"
printf '%-32s %14s %14s %8s\n' "UDP 100 B delivered (kpps)" "${result[korvane,udpkpps]}" "${result[wireguard-go,udpkpps]}" "$(ratio "${result[korvane,udpkpps]}" "${result[wireguard-go,udpkpps]}")"
printf '%-32s %14s %14s\n' "UDP 100 B loss at that rate (%)" "${result[korvane,udploss]}" "${result[wireguard-go,udploss]}"
printf '%-32s %14s %14s %8s\n' "UDP 100 B, $senders senders, flat out" "${result[korvane,mudpflat]}" "${result[wireguard-go,mudpflat]}" "$(ratio "${result[korvane,mudpflat]}" "${result[wireguard-go,mudpflat]}")"
printf '%-32s %14s %14s %8s\n' "  most at < 1 % loss (kpps)" "${result[korvane,mudpkpps]}" "${result[wireguard-go,mudpkpps]}" "$(ratio "${result[korvane,mudpkpps]}" "${result[wireguard-go,mudpkpps]}")"
printf '%-32s %14s %14s\n' "  loss at that rate (%)" "${result[korvane,mudploss]}" "${result[wireguard-go,mudploss]}"
printf '%-32s %14s %14s %8s\n' "  plain veth: flat out, < 1 %" "${result[veth,mudpflat]}" "${result[veth,mudpkpps]} (${result[veth,mudploss]} %)" "$(ratio "${result[korvane,mudpkpps]}" "${result[veth,mudpkpps]}")"
printf '%-32s %14s %14s %8s\n' "TCP 100 B writes (Mbit/s)" "${result[korvane,tcp100]}" "${result[wireguard-go,tcp100]}" "$(ratio "${result[korvane,tcp100]}" "${result[wireguard-go,tcp100]}")"
printf '%-32s %14s %14s %8s\n' "ping idle (ms; veth ${result[veth,ping]})" "${result[korvane,ping]}" "${result[wireguard-go,ping]}" "added $(python3 -c "print(f'{${result[korvane,ping]}-${result[veth,ping]}:.3f}')")"
printf '%-32s %14s %14s %8s\n' "ping under bulk B->A (ms)" "${result[korvane,pingload]}" "${result[wireguard-go,pingload]}" "added $(python3 -c "print(f'{${result[korvane,pingload]}-${result[veth,ping]}:.3f}')")"
printf '%-32s %14s %14s\n' "ping in 60k/s flood avg (ms)" "${result[korvane,floodavg]:-lost}" "${result[wireguard-go,floodavg]:-lost}"
printf '%-32s %14s %14s\n' "ping in 60k/s flood max (ms)" "${result[korvane,floodmax]:-lost}" "${result[wireguard-go,floodmax]:-lost}"
printf '%-32s %14s %14s\n' "new handshake in flood (ms)" "${result[korvane,floodhs]}" "${result[wireguard-go,floodhs]}"
printf '%-32s %14s %14s\n' "initiations sent in 12 s" "${result[korvane,floodsent]}" "${result[wireguard-go,floodsent]}"
printf '%-32s %14s %14s\n' "CPU s per Gbit A->B (both ends)" "${result[korvane,cpuup]}" "${result[wireguard-go,cpuup]}"
printf '%-32s %14s %14s\n' "CPU s per Gbit B->A (both ends)" "${result[korvane,cpudown]}" "${result[wireguard-go,cpudown]}"
printf '%-32s %14s %14s\n' "first set to first ping (ms)" "${result[korvane,firstping]}" "${result[wireguard-go,firstping]}"
printf '%-32s %14s %14s\n' "idle RSS (KiB)" "${result[korvane,rss]}" "${result[wireguard-go,rss]}"
printf '%-32s %14s %14s\n' "idle CPU ticks in 5 s" "${result[korvane,idlecpu]}" "${result[wireguard-go,idlecpu]}"
