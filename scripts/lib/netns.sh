# Two network namespaces, A and B, joined by a veth pair: the ground that the tunnel demo, the
# namespace tests and the engine benchmark stand on. Needs root. Source this file, then:
#   netns_names <prefix>  sets nsA nsB (the namespaces), ifA ifB (names for tunnel devices),
#                         tmp (a private folder) and pids (background programs to stop); all of
#                         it is removed when the script exits
#   netns_up <a.b.c>      makes both namespaces and the veth pair between them, A at <a.b.c>.1/24
#                         and B at <a.b.c>.2/24 on devices vA<id> and vB<id>, loopback up
#   netns_down            removes both namespaces and what still runs in them
#   inA/inB <command...>  runs a command in A or in B
#   netns_wait <seconds> <command...>
#                         runs the command (output dropped) every tenth of a second until it
#                         succeeds (status 0) or the seconds have passed (status 1)

netns_names() {
  id=$$
  nsA="${1}A$id"; nsB="${1}B$id"; ifA="${1}a$id"; ifB="${1}b$id"
  tmp=$(mktemp -d)
  pids=()
  trap netns_cleanup EXIT INT TERM
}

inA() { ip netns exec "$nsA" "$@"; }
inB() { ip netns exec "$nsB" "$@"; }

netns_wait() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

netns_up() {
  ip netns add "$nsA"
  ip netns add "$nsB"
  ip link add "vA$id" netns "$nsA" type veth peer name "vB$id" netns "$nsB"
  inA ip addr add "$1.1/24" dev "vA$id"
  inB ip addr add "$1.2/24" dev "vB$id"
  inA ip link set "vA$id" up
  inB ip link set "vB$id" up
  inA ip link set lo up
  inB ip link set lo up
}

netns_down() {
  local ns
  for ns in "$nsA" "$nsB"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  return 0
}

netns_cleanup() {
  set +e
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  netns_down
  rm -f "/var/run/wireguard/$ifA.sock" "/var/run/wireguard/$ifB.sock"
  rm -rf "$tmp"
}
