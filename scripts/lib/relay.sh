# The relay for development and tests: Debian's coturn (turnserver) with a shared secret made
# fresh for each start, the time-limited credentials that korvane-control hands out made from
# it. Plain UDP and TCP only (no TLS or DTLS listeners, no telnet CLI), one realm, a log file,
# and peers limited to the ranges given, so a relay started here cannot be used to reach
# anything but the test networks. Needs turnserver, ss and head.
#
# Everything, the secret included, goes into a configuration file of mode 0600 in a folder of
# the caller's rather than onto turnserver's command line: a command line is readable by every
# user of the machine (ps, /proc/<pid>/cmdline), the file only by its owner. turnserver reads it
# once at start.
#
# Source this file, then:
#   relay_start <folder> <ip> <port> [<allowed peer range>...]
#       writes <folder>/relay.secret and <folder>/turnserver.conf (both 0600), starts turnserver
#       in the background listening on ip:port, prefixed by the array relay_exec when it is set
#       (e.g. relay_exec=(ip netns exec NS) to run it in a namespace), and waits until it
#       listens on UDP and TCP. Peer ranges are "a.b.c.d-e.f.g.h"; without any, 10.0.0.0/8 (the
#       test namespaces' addresses); a loopback ip adds the loopback range. Sets relay_pid,
#       relay_url (turn:ip:port), relay_secret_file and relay_log. On failure returns 1 and
#       prints the log's end.
#   relay_stop          stops the relay started last (nothing when none runs)
#   relay_free_port <ip>  prints a port that is free on ip for both UDP and TCP

relay_start() {
  local dir=$1 ip=$2 port=$3 range waited=0
  shift 3
  local ranges=("$@")
  relay_pid=""
  relay_url="turn:$ip:$port"
  relay_secret_file=$dir/relay.secret
  relay_log=$dir/turnserver.log
  local conf=$dir/turnserver.conf
  declare -p relay_exec >/dev/null 2>&1 || relay_exec=()
  command -v turnserver >/dev/null || { echo "relay: turnserver is not installed (Debian package coturn)" >&2; return 1; }
  ((${#ranges[@]})) || ranges=(10.0.0.0-10.255.255.255)
  (
    umask 077
    # 32 random bytes as hexadecimal: nothing in it a configuration line could misread.
    head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$relay_secret_file"
    {
      echo "listening-ip=$ip"
      echo "listening-port=$port"
      echo "relay-ip=$ip"
      echo "realm=korvane"
      echo "use-auth-secret"
      echo "static-auth-secret=$(cat "$relay_secret_file")"
      echo "no-tls"
      echo "no-dtls"
      echo "no-cli"
      echo "no-multicast-peers"
      echo "no-software-attribute"
      echo "log-file=$relay_log"
      echo "simple-log"
      echo "no-stdout-log"
      echo "pidfile=$dir/turnserver.pid"
      # Its own user database, so nothing of the system's coturn is read or made.
      echo "userdb=$dir/turndb"
      # Everything is refused but the ranges given: a peer allowed is allowed even inside a
      # refused range. coturn itself refuses only loopback peers by default; left so, it would
      # relay to the machine's LAN and to the internet for anyone holding credentials.
      echo "denied-peer-ip=0.0.0.0-255.255.255.255"
      echo "denied-peer-ip=::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
      for range in "${ranges[@]}"; do echo "allowed-peer-ip=$range"; done
      case $ip in
        127.*) echo "allow-loopback-peers"; echo "allowed-peer-ip=127.0.0.0-127.255.255.255" ;;
      esac
    } >"$conf"
  )
  "${relay_exec[@]}" turnserver -c "$conf" >/dev/null 2>&1 &
  relay_pid=$!
  until "${relay_exec[@]}" ss -Hlun "src $ip:$port" | grep -q . &&
    "${relay_exec[@]}" ss -Hltn "src $ip:$port" | grep -q .; do
    if ! kill -0 "$relay_pid" 2>/dev/null || [ "$waited" -ge 300 ]; then
      echo "relay: turnserver did not start on $ip:$port" >&2
      [ -s "$relay_log" ] && tail -n 15 "$relay_log" >&2
      relay_stop
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

relay_stop() {
  [ -n "${relay_pid:-}" ] || return 0
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  return 0
}

relay_free_port() {
  python3 - "$1" <<'EOF'
import socket, sys
for _ in range(50):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((sys.argv[1], 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind((sys.argv[1], port))
    except OSError:
        continue
    finally:
        t.close()
        u.close()
    print(port)
    sys.exit(0)
sys.exit(1)
EOF
}
