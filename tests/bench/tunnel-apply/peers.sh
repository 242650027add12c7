#!/usr/bin/env bash
# Large peer sets, ours (korvane-wg) against wireguard-go, both in this run. In namespace A the
# implementation under test holds a live session with a wireguard-go in namespace B plus N
# other peers (2,000 and 10,000 by default), all changed through the configuration socket by
# the same client (a small Python one, timed inside it):
#   add        one set adding N peers
#   get        one get of the whole configuration
#   change     one set changing every peer's endpoint and allowed IPs (replace_allowed_ips)
#   swap       one set removing the N peers and adding N others (2N changes)
#   ping       ping through the live session at idle, then while swaps follow each other
#              back to back (each implementation gets the same seconds, not the same count);
#              the ratio of the busy maximum to the idle one is the figure to watch
#   shutdown   SIGTERM to exit, with the N peers configured
# Never fails on a figure.
#
#   tests/bench/tunnel-apply/peers.sh [path/to/korvane-wg]
# Without a path it builds korvane-wg in Release under build/release. Needs root.
# BENCH_PEERS="2000 10000" and BENCH_SECONDS=4 change the sizes and how long swaps follow each
# other under ping.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
kwg=${1:-}
sizes=${BENCH_PEERS:-2000 10000}
seconds=${BENCH_SECONDS:-4}
if [ -z "$kwg" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target korvane-wg >/dev/null
  kwg=$root/build/release/src/cmd/korvane-wg/korvane-wg
fi
[ "$(id -u)" = 0 ] || { echo "bench: needs root"; exit 1; }
for tool in ip wg wireguard-go ping python3; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool"; exit 1; }
done

# shellcheck source=scripts/lib/netns.sh
. "$root/scripts/lib/netns.sh"
netns_names kp

# The client: one request on the configuration socket, its time in milliseconds on stdout.
cat >"$tmp/uapi.py" <<'PY'
import hashlib, socket, sys, time

def key(seed, i):
    return hashlib.blake2s(f"{seed}/{i}".encode()).hexdigest()

def peer_text(seed, i, r=0, addr=None, extra=""):
    addr = seed if addr is None else addr
    return (f"public_key={key(seed, i)}\n{extra}endpoint=192.168.77.{3 + r % 200}:{1024 + i % 60000}\n"
            f"allowed_ip=10.{64 + addr % 64}.{i // 250}.{i % 250}/32\n"
            f"allowed_ip=fd{addr % 256:02x}::{i + 1:x}/128\n")

def request(path, text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    t0 = time.monotonic()
    s.sendall(text.encode())
    got = b""
    while not got.endswith(b"\n\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    ms = (time.monotonic() - t0) * 1000
    s.close()
    reply = got.decode()
    if "errno=0\n" not in reply:
        sys.exit(f"bench: request failed: {reply[-200:]!r}")
    return ms, len(got)

def swap_text(n, old, new):
    body = "".join(f"public_key={key(old, i)}\nremove=true\n" for i in range(n))
    return "set=1\n" + body + "".join(peer_text(new, i) for i in range(n)) + "\n"

path, op, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
args = [int(a) for a in sys.argv[4:]]
if op == "get":
    ms, size = request(path, "get=1\n\n")
    print(f"{ms:.1f}")
    sys.exit(0)
if op == "add":
    (seed,) = args
    body = "".join(peer_text(seed, i) for i in range(n))
elif op == "change":
    seed, r = args
    body = "".join(peer_text(seed, i, r, seed + 37, "replace_allowed_ips=true\n") for i in range(n))
elif op == "swap":
    old, new = args
    print(f"{request(path, swap_text(n, old, new))[0]:.1f}")
    sys.exit(0)
elif op == "swaps":  # back to back for the given seconds: "<count> <ms in sets>"
    seconds, = args
    texts = [swap_text(n, 2, 3), swap_text(n, 3, 2)]
    count, total, end = 0, 0.0, time.monotonic() + seconds
    while time.monotonic() < end:
        total += request(path, texts[count % 2])[0]
        count += 1
    print(count, f"{total:.0f}")
    sys.exit(0)
ms, _ = request(path, "set=1\n" + body + "\n")
print(f"{ms:.1f}")
PY

uapi() { inA python3 "$tmp/uapi.py" "/var/run/wireguard/$ifA.sock" "$@"; }
ping_summary() { awk -F'[/ ]' '/^rtt|^round-trip/ { print $8, $9 }' "$1"; }  # avg max

declare -A r
measure() {  # measure <korvane|wireguard-go> <peers>
  local impl=$1 n=$2 pa
  netns_up 192.168.77
  inB env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go "$ifB" >"$tmp/b.log" 2>&1
  if [ "$impl" = korvane ]; then
    ip netns exec "$nsA" "$kwg" -f "$ifA" >"$tmp/a.log" 2>&1 &
  else
    ip netns exec "$nsA" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$ifA" >"$tmp/a.log" 2>&1 &
  fi
  pa=$!
  pids+=("$pa")
  netns_wait 10 test -S "/var/run/wireguard/$ifA.sock" || { echo "bench: no socket for $impl"; exit 1; }
  (umask 077; wg genkey >"$tmp/a.key"; wg genkey >"$tmp/b.key")
  inB wg set "$ifB" private-key "$tmp/b.key" listen-port 51820 peer "$(wg pubkey <"$tmp/a.key")" allowed-ips 10.77.0.1/32
  inA wg set "$ifA" private-key "$tmp/a.key" listen-port 51820 peer "$(wg pubkey <"$tmp/b.key")" \
    allowed-ips 10.77.0.2/32 endpoint 192.168.77.2:51820
  inA ip addr add 10.77.0.1/24 dev "$ifA"; inB ip addr add 10.77.0.2/24 dev "$ifB"
  inA ip link set "$ifA" up; inB ip link set "$ifB" up
  netns_wait 10 inA ping -c 1 -W 1 10.77.0.2 || { echo "bench: no tunnel with $impl"; exit 1; }

  r[$impl,$n,add]=$(uapi add "$n" 1)
  r[$impl,$n,get]=$(uapi get 0)
  r[$impl,$n,change]=$(uapi change "$n" 1 1)
  r[$impl,$n,swap]=$(uapi swap "$n" 1 2)
  uapi swap "$n" 2 3 >/dev/null  # the swaps under ping go between key sets 2 and 3

  inA ping -q -i 0.01 -w 3 10.77.0.2 >"$tmp/idle.txt" 2>&1 || true
  read -r r[$impl,$n,idleavg] r[$impl,$n,idlemax] < <(ping_summary "$tmp/idle.txt")
  ip netns exec "$nsA" ping -q -i 0.01 10.77.0.2 >"$tmp/busy.txt" 2>&1 &
  local pp=$!
  sleep 0.1
  read -r r[$impl,$n,swaps] r[$impl,$n,swapms] < <(uapi swaps "$n" "$seconds")
  kill -INT "$pp"; wait "$pp" || true
  read -r r[$impl,$n,busyavg] r[$impl,$n,busymax] < <(ping_summary "$tmp/busy.txt")

  local t0 t1
  t0=$(date +%s%N)
  kill -TERM "$pa"
  wait "$pa" || true
  t1=$(date +%s%N)
  r[$impl,$n,shutdown]=$(( (t1 - t0) / 1000000 ))
  netns_down
}

for n in $sizes; do
  measure korvane "$n"
  measure wireguard-go "$n"
done

ratio() { python3 -c "a, b = $1, $2; print(f'{a / b:.2f}' if b else '-')"; }
echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $sizes; do
  printf '\n%d peers (ms)                      %10s %14s %8s\n' "$n" ours wireguard-go ratio
  for k in add get change swap shutdown idleavg idlemax busyavg busymax; do
    case $k in
      idleavg) label="ping at idle, average" ;;
      idlemax) label="ping at idle, maximum" ;;
      busyavg) label="ping during swaps, average" ;;
      busymax) label="ping during swaps, maximum" ;;
      swap) label="set: swap $n for $n others" ;;
      change) label="set: change every peer" ;;
      add) label="set: add $n" ;;
      *) label=$k ;;
    esac
    printf '%-36s %10s %14s %8s\n' "$label" "${r[korvane,$n,$k]}" "${r[wireguard-go,$n,$k]}" \
      "$(ratio "${r[korvane,$n,$k]}" "${r[wireguard-go,$n,$k]}")"
  done
  printf '%-36s %10s %14s\n' "busy max / idle max" "$(ratio "${r[korvane,$n,busymax]}" "${r[korvane,$n,idlemax]}")" \
    "$(ratio "${r[wireguard-go,$n,busymax]}" "${r[wireguard-go,$n,idlemax]}")"
  printf '%-36s %10s %14s\n' "swaps done under ping ($seconds s)" "${r[korvane,$n,swaps]}" "${r[wireguard-go,$n,swaps]}"
  printf '%-36s %10s %14s\n' "  of which inside set requests (ms)" "${r[korvane,$n,swapms]}" "${r[wireguard-go,$n,swapms]}"
done
