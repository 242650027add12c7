# A mesh on this machine: korvane-control in a router namespace and korvane clients in
# namespaces of their own, each joined to the router by a veth pair, driven through the
# panels' HTTP API as the page drives it. Needs root, /dev/net/tun, ip, nft, curl, python3.
# Source this file, then:
#   mesh_init <prefix> <korvane-control> <korvane>   names, a private folder, clean-up on exit
#   mesh_control                                      the router namespace with korvane-control
#   mesh_account <user> <password>                    an account, as the account website makes it
#   mesh_client <n>                                   client n (1-9) in namespace ${prefix}<n>
#   mesh_panel <n> <path> [json]                      POST (or GET without json) to client n's panel
#   mesh_field <n> <key>                              a top-level value of client n's api/status
#   mesh_wait <what> <command...>                     waits up to 60 s for the command to succeed
#   mesh_restart_control                              stops korvane-control and starts it again
#   in_ns <n|C> <command...>                          runs a command in a client's or the router's namespace

mesh_init() {
  mprefix=$1; kc=$2; kv=$3
  mid=$$
  mtmp=$(mktemp -d)
  mns=()
  mpids=()
  declare -gA panel cpid
  trap mesh_cleanup EXIT INT TERM
}

in_ns() {
  local n=$1; shift
  ip netns exec "$mprefix$n$mid" "$@"
}

mesh_cleanup() {
  set +e
  local ns p
  for p in "${mpids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${mpids[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "${mns[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$mtmp"
}

mesh_control() {
  local ns="${mprefix}C$mid"
  ip netns add "$ns"; mns+=("$ns")
  in_ns C ip link set lo up
  in_ns C sysctl -qw net.ipv4.ip_forward=1
  mesh_start_control
}

mesh_start_control() {
  # A simple command, not the in_ns function: in the background a function runs in a subshell,
  # and $! would be that shell rather than the program a later kill must reach.
  ip netns exec "${mprefix}C$mid" "$kc" --listen 0.0.0.0:8080 --db "$mtmp/control.db" --password-iterations 20000 \
    --fault-file "$mtmp/fault" >>"$mtmp/control.log" 2>&1 &
  mcontrol=$!
  mpids+=("$mcontrol")
  mesh_wait "korvane-control to listen" in_ns C bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080'
}

mesh_restart_control() {
  kill "$mcontrol"; wait "$mcontrol" 2>/dev/null || true
  mesh_start_control
}

mesh_account() {
  echo "$2" | "$kc" add-account --db "$mtmp/control.db" --password-iterations 20000 "$1" >/dev/null
}

mesh_client() {
  local n=$1 ns="$mprefix$1$mid"
  ip netns add "$ns"; mns+=("$ns")
  ip link add "km$n$mid" netns "$ns" type veth peer name "kr$n$mid" netns "${mprefix}C$mid"
  in_ns "$n" ip addr add "10.77.$n.2/24" dev "km$n$mid"
  in_ns C ip addr add "10.77.$n.1/24" dev "kr$n$mid"
  in_ns "$n" ip link set lo up; in_ns "$n" ip link set "km$n$mid" up; in_ns C ip link set "kr$n$mid" up
  in_ns "$n" ip route add 10.77.0.0/16 via "10.77.$n.1"
  mesh_start_client "$n"
}

mesh_start_client() {
  local n=$1 line
  mkdir -p "$mtmp/c$n"
  : >"$mtmp/c$n.out"
  ip netns exec "$mprefix$n$mid" env KORVANE_STATE_DIR="$mtmp/c$n" HOME="$mtmp/c$n" \
    "$kv" --control-url "http://10.77.$n.1:8080" >>"$mtmp/c$n.out" 2>"$mtmp/c$n.err" &
  cpid[$n]=$!
  mpids+=("${cpid[$n]}")
  mesh_wait "client $n's panel" grep -q "Tessaly panel: " "$mtmp/c$n.out"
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
  mesh_panel "$1" api/status | python3 -c 'import json,sys; v=json.load(sys.stdin).get(sys.argv[1]); print(v if not isinstance(v,(dict,list)) else json.dumps(v))' "$2"
}

mesh_wait() {
  local what=$1 i
  shift
  for i in $(seq 120); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  echo "mesh: gave up waiting for $what" >&2
  return 1
}
