# A mesh on this machine: korvane-control in a router namespace and korvane clients in
# namespaces of their own, each joined to the router by a veth pair, driven through the
# panels' HTTP API as the page drives it. Needs root, /dev/net/tun, ip, nft, curl, python3.
# Without root the same functions run on loopback instead ("loopback" to mesh_init): no
# namespaces, korvane-control on a free port of 127.0.0.1, and clients whose tunnel stays in
# memory (korvane --memory-tunnel), so they carry no traffic.
#
# The router namespace carries the control plane on 10.76.0.1 (its loopback) and routes
# between the clients; client n has 10.77.n.2/24 with the router at 10.77.n.1 as its default
# gateway, so the control plane is not on the client's own link.
#
# Source this file, then:
#   mesh_need_root <tools...>  exits with 77 (skipped), saying why, unless this is root with
#                              /dev/net/tun, the tools and network namespaces at hand
#   mesh_init <prefix> <korvane-control> <korvane> [loopback]
#                              names, a private folder ($mtmp), clean-up on exit
#   mesh_control [relay]       the router namespace with korvane-control; sets murl. With
#                              "relay", coturn (scripts/lib/relay.sh) first, on the router's
#                              10.76.0.1:3478 (loopback: 127.0.0.1 and a free port), and
#                              korvane-control announces it with credentials from its secret
#   mesh_stop_control / mesh_start_control / mesh_restart_control
#   mesh_account <user> <password>  an account, as the account website makes it
#   mesh_client <n>            client n (1-9) in namespace ${prefix}<n>; its panel address in panel[n]
#   mesh_client_nat <n> <cone|symmetric> [forward]
#                              client n behind a home router of its own, namespace H<n>: the
#                              client has 192.168.<n>.2/24 behind the router's 192.168.<n>.1,
#                              and the router 10.77.<n>.2/24 towards the router namespace, where
#                              it masquerades: "cone" keeps a source port where it can (one
#                              mapping for every destination, answers only from where it sent,
#                              as most home routers do), "symmetric" picks a random port for
#                              each destination. "forward" also forwards UDP 51820 to the client
#   mesh_start_client <n>      (re)starts client n's program in its namespace, with the
#                              words of ${menv[n]} (NAME=value ...) added to its environment
#   mesh_ns <tag>              one more namespace, ${prefix}<tag>, removed on exit
#   mesh_link <tag> <addr/len> <tag> <addr/len> <name>
#                              a veth pair between two namespaces (tags as for in_ns)
#   mesh_panel <n> <path> [json]    POST (or GET without json) to client n's panel
#   mesh_field <n> <key> [api/...]  a top-level value of client n's api/status (or another document)
#   mesh_wait <what> <command...>   waits up to 60 s for the command to succeed
#   in_ns <n|C|tag> <command...>    runs a command in a namespace (directly on loopback)
#   mesh_ns_name <tag>         the full name of a namespace

# shellcheck source=scripts/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
# shellcheck source=scripts/lib/relay.sh
. "$(dirname "${BASH_SOURCE[0]}")/relay.sh"

mesh_need_root() {
  local t
  [ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root for network namespaces"; exit 77; }
  [ -c /dev/net/tun ] || { echo "SKIPPED: needs /dev/net/tun"; exit 77; }
  for t in "$@"; do command -v "$t" >/dev/null || { echo "SKIPPED: needs $t"; exit 77; }; done
  ip netns add "kprobe$$" 2>/dev/null || { echo "SKIPPED: cannot create network namespaces"; exit 77; }
  ip netns del "kprobe$$"
}

mesh_init() {
  mprefix=$1; kc=$2; kv=$3; mloop=${4:-}
  mid=$$
  mtmp=$(mktemp -d)
  mns=()
  mpids=()
  mcontrol=""
  mcontrol_args=()
  if [ -n "$mloop" ]; then mlisten=127.0.0.1:0; else mlisten=0.0.0.0:8080; fi
  declare -gA panel cpid menv
  trap mesh_cleanup EXIT
  trap 'exit 130' INT TERM
}

mesh_ns_name() { echo "$mprefix$1$mid"; }

in_ns() {
  local tag=$1; shift
  if [ -n "$mloop" ]; then "$@"; else ip netns exec "$mprefix$tag$mid" "$@"; fi
}

mesh_cleanup() {
  set +e
  local ns p
  for p in "${mpids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${mpids[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "${mns[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$mtmp"
}

mesh_ns() {
  local ns="$mprefix$1$mid"
  ip netns add "$ns"; mns+=("$ns")
  in_ns "$1" ip link set lo up
  # Names outside the mesh are asked of the namespace's own loopback ("ip netns exec" mounts
  # this file over /etc/resolv.conf), where a lookup fails at once instead of waiting for a
  # name server that no namespace here can reach.
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
}

mesh_link() {
  ip link add "$5" netns "$(mesh_ns_name "$1")" type veth peer name "${5}p" netns "$(mesh_ns_name "$3")"
  in_ns "$1" ip addr add "$2" dev "$5"; in_ns "$1" ip link set "$5" up
  in_ns "$3" ip addr add "$4" dev "${5}p"; in_ns "$3" ip link set "${5}p" up
}

mesh_control() {
  if [ -z "$mloop" ]; then
    mesh_ns C
    in_ns C ip addr add 10.76.0.1/32 dev lo
    in_ns C sysctl -qw net.ipv4.ip_forward=1
  fi
  if [ "${1:-}" = relay ]; then mesh_relay || return 1; fi
  mesh_start_control
}

# coturn beside the control plane, stopped with everything else; its secret stays in $mtmp.
mesh_relay() {
  local ip=10.76.0.1 port=3478
  mkdir -p "$mtmp/relay"
  chmod 700 "$mtmp/relay"
  if [ -n "$mloop" ]; then
    relay_exec=()
    ip=127.0.0.1
    port=$(relay_free_port "$ip") || return 1
  else
    relay_exec=(ip netns exec "$(mesh_ns_name C)")
  fi
  relay_start "$mtmp/relay" "$ip" "$port" || return 1
  mpids+=("$relay_pid")
  mcontrol_args=(--relay "$relay_url" --relay-secret-file "$relay_secret_file")
}

# The program prefix that runs in a namespace: a simple command, not the in_ns function, since
# in the background a function runs in a subshell, and $! would be that shell rather than the
# program a later kill must reach.
mesh_exec() {
  mrun=()
  [ -n "$mloop" ] || mrun=(ip netns exec "$mprefix$1$mid")
}

mesh_start_control() {
  local line
  : >"$mtmp/control.out"
  mesh_exec C
  "${mrun[@]}" "$kc" --listen "$mlisten" --db "$mtmp/control.db" --password-iterations 20000 \
    --fault-file "$mtmp/fault" "${mcontrol_args[@]}" >"$mtmp/control.out" 2>>"$mtmp/control.log" &
  mcontrol=$!
  mpids+=("$mcontrol")
  mesh_wait "korvane-control to listen" grep -q "serving http" "$mtmp/control.out" || return 1
  line=$(grep -o "serving http://[^ ]*" "$mtmp/control.out")
  if [ -n "$mloop" ]; then
    murl=${line#serving }
    mlisten=${murl#http://}  # a restart keeps the port
  else
    murl=http://10.76.0.1:8080
  fi
}

mesh_stop_control() {
  kill "$mcontrol"; wait "$mcontrol" 2>/dev/null || true
}

mesh_restart_control() {
  mesh_stop_control
  mesh_start_control
}

mesh_account() {
  echo "$2" | "$kc" add-account --db "$mtmp/control.db" --password-iterations 20000 "$1" >/dev/null
}

mesh_client() {
  local n=$1
  if [ -z "$mloop" ]; then
    mesh_ns "$n"
    mesh_link "$n" "10.77.$n.2/24" C "10.77.$n.1/24" "km$n$mid"
    in_ns "$n" ip route add default via "10.77.$n.1"
  fi
  mesh_start_client "$n"
}

mesh_client_nat() {
  local n=$1 kind=$2 forward=${3:-} wan="km$1$mid" flags=""
  [ -z "$mloop" ] || { echo "mesh: a NAT needs namespaces" >&2; return 1; }
  case $kind in
    cone) ;;
    symmetric) flags=" random,fully-random" ;;
    *) echo "mesh: no NAT of kind $kind" >&2; return 1 ;;
  esac
  mesh_ns "H$n"
  mesh_ns "$n"
  mesh_link "H$n" "10.77.$n.2/24" C "10.77.$n.1/24" "$wan"
  mesh_link "$n" "192.168.$n.2/24" "H$n" "192.168.$n.1/24" "kh$n$mid"
  in_ns "$n" ip route add default via "192.168.$n.1"
  in_ns "H$n" ip route add default via "10.77.$n.1"
  in_ns "H$n" sysctl -qw net.ipv4.ip_forward=1
  {
    echo "table ip homenat {"
    echo "  chain inbound { type nat hook prerouting priority -100;"
    [ -z "$forward" ] || echo "    iifname \"$wan\" udp dport 51820 dnat to 192.168.$n.2:51820"
    echo "  }"
    echo "  chain outbound { type nat hook postrouting priority 100; oifname \"$wan\" masquerade$flags; }"
    # Only answers and forwarded ports come in from outside, as behind any home router. What
    # is refused towards the router itself is refused before its connection is kept, so an
    # early datagram from a peer does not hold the port that the device's own answer needs.
    echo "  chain through { type filter hook forward priority 0; policy drop;"
    echo "    ct state established,related accept; iifname \"kh$n${mid}p\" accept; ct status dnat accept; }"
    echo "  chain local { type filter hook input priority 0; policy drop;"
    echo "    ct state established,related accept; iifname != \"$wan\" accept; }"
    echo "}"
  } | in_ns "H$n" nft -f - || return 1
  mesh_start_client "$n"
}

mesh_start_client() {
  local n=$1 line extra=() more=()
  [ -n "$mloop" ] && extra=(--memory-tunnel)
  [ -z "${menv[$n]:-}" ] || read -ra more <<<"${menv[$n]}"
  mkdir -p "$mtmp/c$n"
  : >"$mtmp/c$n.out"
  mesh_exec "$n"
  "${mrun[@]}" env KORVANE_STATE_DIR="$mtmp/c$n" HOME="$mtmp/c$n" "${more[@]}" \
    "$kv" --control-url "$murl" "${extra[@]}" >>"$mtmp/c$n.out" 2>"$mtmp/c$n.err" &
  cpid[$n]=$!
  mpids+=("${cpid[$n]}")
  mesh_wait "client $n's panel" grep -q "Tessaly panel: " "$mtmp/c$n.out" || return 1
  line=$(grep "Tessaly panel: " "$mtmp/c$n.out" | tail -1)
  panel[$n]=${line#Tessaly panel: }
}

mesh_panel() {
  local n=$1 path=$2
  if [ $# -ge 3 ]; then
    in_ns "$n" curl -sS --max-time 60 -X POST -H 'Content-Type: application/json' -d "$3" "${panel[$n]}$path"
  else
    in_ns "$n" curl -sS --max-time 60 "${panel[$n]}$path"
  fi
}

mesh_field() {
  mesh_panel "$1" "${3:-api/status}" |
    python3 -c 'import json,sys; v=json.load(sys.stdin).get(sys.argv[1]); print(v if not isinstance(v,(dict,list)) else json.dumps(v, ensure_ascii=False))' "$2"
}

mesh_wait() {
  local what=$1
  shift
  netns_wait 60 "$@" && return 0
  echo "mesh: gave up waiting for $what" >&2
  return 1
}
