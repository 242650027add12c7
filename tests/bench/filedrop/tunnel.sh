#!/usr/bin/env bash
# The file drop between two korvane clients through their own tunnels, against iperf3 through
# the same tunnels in the same run, and the memory of both korvane processes while a file is
# uploaded to "api/send" and sent across. korvane-control runs in a router namespace and the
# clients in namespaces of their own (scripts/lib/mesh.sh); the receiver takes files at once
# (automatic receiving). The file drop's time runs from the answer of "api/send" (the upload
# has been staged) until the receiver lists the file "done", so it holds the connection, the
# header, writing the file and flushing it to disk; iperf3 moves the same number of bytes from
# memory to memory. Peak memory is each process's VmHWM, and VmRSS sampled while the file moves.
# Prints figures; never fails on a time.
#
#   tests/bench/filedrop/tunnel.sh [MiB] [korvane-control korvane]
# Without programs it builds both in Release under build/release. Needs root and /dev/net/tun.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
mib=${1:-1024}
kc=${2:-}
kv=${3:-}
if [ -z "$kc" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target korvane korvane-control >/dev/null
  kc=$root/build/release/tools/korvane-control/korvane-control
  kv=$root/build/release/src/cmd/korvane/korvane
fi
[ "$(id -u)" = 0 ] || { echo "bench: needs root"; exit 1; }
[ -c /dev/net/tun ] || { echo "bench: needs /dev/net/tun"; exit 1; }
for t in ip nft curl iperf3 python3; do command -v "$t" >/dev/null || { echo "bench: needs $t"; exit 1; }; done

# On this one machine the sender's staged upload and the received file share a disk, which two
# devices never do: by default the clients keep their data folders in memory (tmpfs), so the
# figures are the network path and our code; BENCH_DISK=1 keeps them on the disk under /tmp.
[ -n "${BENCH_DISK:-}" ] || export TMPDIR=/dev/shm
# shellcheck source=scripts/lib/mesh.sh
. "$root/scripts/lib/mesh.sh"
mesh_init kf "$kc" "$kv"
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }
now() { date +%s.%N; }
kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# The status of the first transfer client $1 lists, "" when none.
transfer() {
  mesh_panel "$1" api/status | python3 -c 'import json,sys; t=json.load(sys.stdin)["transfers"] or [{}]; print(t[0].get("status",""), t[0].get("error",""))'
}
echo "load before: $(uptime)"

mesh_control
mesh_account bench pw-bench
mesh_client 1; mesh_client 2
mesh_panel 1 api/login '{"username":"bench","password":"pw-bench","name":"alpha","invite_code":""}' >/dev/null
mesh_panel 2 api/login '{"username":"bench","password":"pw-bench","name":"beta","invite_code":""}' >/dev/null
mesh_wait "alpha connected" connected 1
mesh_wait "beta connected" connected 2
ip2=$(mesh_field 2 virtual_ip)
mesh_wait "a ping through the tunnel" in_ns 1 ping -c 1 -W 1 "$ip2"
mesh_panel 2 api/transfer/auto '{"enabled":true}' >/dev/null
idle1=$(kb "${cpid[1]}" VmRSS); idle2=$(kb "${cpid[2]}" VmRSS)

head -c "$((mib << 20))" /dev/urandom >"$mtmp/big.bin"
# What the file system under the inbox takes: the same bytes written and flushed, no network.
disk_mbs=$(dd if="$mtmp/big.bin" of="$mtmp/disk.bin" bs=1M conv=fsync 2>&1 | awk '/copied/ { print $(NF-1), $NF }')
rm -f "$mtmp/disk.bin"
mbs() { python3 -c "print(round(($mib << 20) / 1e6 / ($1)))"; }

# iperf3: the same number of bytes, memory to memory, through the same two tunnels.
run_iperf() {
  in_ns 2 iperf3 -s -1 -D -B "$ip2" >/dev/null
  # (A test connection would use up the one-off server.)
  mesh_wait "iperf3 to listen" in_ns 2 bash -c '[ -n "$(ss -Hltn "sport = :5201")" ]'
  in_ns 1 iperf3 -c "$ip2" -n "${mib}M" -J >"$mtmp/iperf.json"
  python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/8e6))' "$mtmp/iperf.json"
}

# A plain TCP copy of the same file through the same tunnel, into a file in the same folder and
# flushed, in 256 KiB pieces: what any program that moves a file this way gets.
run_plain() {
  in_ns 2 python3 - "$ip2" "$mtmp/c2/plain.bin" >"$mtmp/plain.out" <<'PY' &
import os, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((sys.argv[1], 5202)); s.listen(1)
print("ready", flush=True)
c, _ = s.accept(); t0 = time.monotonic()
with open(sys.argv[2], "wb") as f:
    while True:
        b = c.recv(262144)
        if not b: break
        f.write(b)
    f.flush(); os.fsync(f.fileno())
print(time.monotonic() - t0, flush=True)
PY
  local p=$!
  mesh_wait "the plain receiver" grep -q ready "$mtmp/plain.out"
  in_ns 1 python3 -c '
import socket, sys
c = socket.create_connection((sys.argv[1], 5202))
with open(sys.argv[2], "rb") as f:
    while True:
        b = f.read(262144)
        if not b: break
        c.sendall(b)
c.close()' "$ip2" "$mtmp/big.bin"
  wait "$p"
  rm -f "$mtmp/c2/plain.bin"
  mbs "$(tail -1 "$mtmp/plain.out")"
}

# The file drop: uploaded to alpha's "api/send", received by beta. Answers the upload's and the
# transfer's MB/s; the transfer runs from the answer of "api/send" until the file has its name.
run_drop() {
  local t0 t1 t2 answer state=""
  t0=$(now)
  answer=$(in_ns 1 curl -sS --max-time 900 -F "peer_ip=$ip2" -F peer_name=beta -F "file=@$mtmp/big.bin" "${panel[1]}api/send")
  t1=$(now)
  case $answer in *'"id"'*) ;; *) echo "bench: api/send answered $answer" >&2; exit 1 ;; esac
  # The received file gets its name when the last byte is on disk; asking the panel instead,
  # many times a second, would take CPU from the transfer on a small machine.
  # (The panel is asked every 250th look, about every 5 s: one question, not a second of them.)
  # The pause between looks is a read that times out on a pipe nobody writes, not a "sleep":
  # a program started 50 times a second took about 4 % of two processors from the transfer,
  # which iperf3 and the plain copy, timed by their own programs, never pay.
  local pause
  exec {pause}<> <(:)
  for i in $(seq 45000); do
    [ -e "$mtmp/c2/inbox/big.bin" ] && break
    if [ $((i % 250)) = 0 ]; then
      state=$(transfer 2)
      case $state in error*|cancelled*|rejected*) echo "bench: the transfer ended $state" >&2; exit 1 ;; esac
    fi
    read -r -t 0.02 -u "$pause" || true
  done
  t2=$(now)
  exec {pause}<&-
  cmp -s "$mtmp/big.bin" "$mtmp/c2/inbox/big.bin" || { echo "bench: the received bytes differ" >&2; exit 1; }
  rm -f "$mtmp/c2/inbox/big.bin"
  echo "$(mbs "$t1 - $t0") $(mbs "$t2 - $t1")"
}

# The largest resident size of both clients while files move, sampled every 0.2 s.
( m1=0; m2=0
  while [ ! -e "$mtmp/stop-sampling" ]; do
    r=$(kb "${cpid[1]}" VmRSS); [ "${r:-0}" -gt "$m1" ] && m1=$r
    r=$(kb "${cpid[2]}" VmRSS); [ "${r:-0}" -gt "$m2" ] && m2=$r
    sleep 0.2
  done
  echo "$m1 $m2" >"$mtmp/sampled" ) &
sampler=$!
# BENCH_PERF=1: where both clients spend their time while the files move.
perfpid=""
if [ -n "${BENCH_PERF:-}" ] && command -v perf >/dev/null; then
  perf record -q -g -p "${cpid[1]},${cpid[2]}" -o "$mtmp/perf.data" >/dev/null 2>&1 &
  perfpid=$!
fi
# Alternating rounds, the best of each kept, so a busy moment of the machine hurts all alike.
best_iperf=0; best_plain=0; best_drop=0; best_up=0
for round in $(seq "${BENCH_ROUNDS:-3}"); do
  i=$(run_iperf); p=$(run_plain); read -r up d <<<"$(run_drop)"
  echo "  round $round: iperf3 $i MB/s, plain copy $p MB/s, file drop $d MB/s (upload $up MB/s)"
  [ "$i" -gt "$best_iperf" ] && best_iperf=$i
  [ "$p" -gt "$best_plain" ] && best_plain=$p
  [ "$d" -gt "$best_drop" ] && best_drop=$d
  [ "$up" -gt "$best_up" ] && best_up=$up
done
touch "$mtmp/stop-sampling"; wait "$sampler"
if [ -n "$perfpid" ]; then
  kill -INT "$perfpid"; wait "$perfpid" || true
  echo "where the time goes in both clients (perf, self time):"
  perf report -i "$mtmp/perf.data" --no-children --sort comm,dso,symbol --stdio 2>/dev/null |
    grep -E '^ +[0-9.]+%' | cut -c1-120 | head -30 || true
  [ -n "${BENCH_PERF_KEEP:-}" ] && cp "$mtmp/perf.data" "$BENCH_PERF_KEEP"
fi
read -r samp1 samp2 <"$mtmp/sampled"

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo "$mib MiB between two korvane clients through their tunnels, best of ${BENCH_ROUNDS:-3} rounds"
echo "  iperf3 through the tunnel    : $best_iperf MB/s"
echo "  plain TCP file copy (python) : $best_plain MB/s"
echo "  file drop through the tunnel : $best_drop MB/s"
echo "  ratio file drop / iperf3     : $(ratio "$best_drop" "$best_iperf")x (target >= 0.90x)"
echo "  ratio file drop / plain copy : $(ratio "$best_drop" "$best_plain")x"
echo "  upload to api/send (staging) : $best_up MB/s"
echo "  data folders written and flushed alone (dd): $disk_mbs ($(df --output=fstype "$mtmp" | tail -1))"
printf '  korvane sender  : idle %6s kB, sampled max %6s kB, peak (VmHWM) %6s kB\n' "$idle1" "$samp1" "$(kb "${cpid[1]}" VmHWM)"
printf '  korvane receiver: idle %6s kB, sampled max %6s kB, peak (VmHWM) %6s kB\n' "$idle2" "$samp2" "$(kb "${cpid[2]}" VmHWM)"
echo "  (target: flat, under 64 MB)"
echo "load after: $(uptime)"
