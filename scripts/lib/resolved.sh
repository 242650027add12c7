# systemd-resolved as a test's own, inside one network namespace, on a machine where systemd is
# not PID 1: a private D-Bus system bus (its socket in a folder of its own, reached through
# DBUS_SYSTEM_BUS_ADDRESS), and resolved in a mount namespace of its own with a private /run, so
# the machine's /run, /etc/resolv.conf and bus are never touched. resolved runs as nobody with
# only the capabilities it keeps anyway (there is no systemd-resolve user without the package's
# postinst). Programs of the namespace reach it through its stub on 127.0.0.53, named in the
# namespace's /etc/netns/<ns>/resolv.conf, which "ip netns exec" mounts over /etc/resolv.conf.
#
# Source this file, then:
#   resolved_find        sets resolved_bin and resolvectl_dir; fails, printing why, without them
#                        (scripts/setup.sh unpacks Debian's package into /var/cache/korvane-resolved)
#   resolved_start <ns> <global dns> <folder>
#                        starts the bus and resolved in namespace <ns>, with <global dns> as the
#                        server for every name no link claims; sets resolved_bus and adds the
#                        programs' ids to resolved_pids. Waits until resolved answers on the bus.
#                        Its cache is off unless RESOLVED_CACHE=yes
#   resolved_ctl <ns> <args...>   resolvectl in the namespace, on that bus

resolved_pids=()

resolved_find() {
  local dir=${KORVANE_RESOLVED_DIR:-/var/cache/korvane-resolved}
  resolved_bin=""
  for resolved_bin in "$dir/lib/systemd/systemd-resolved" /lib/systemd/systemd-resolved ""; do
    [ -x "$resolved_bin" ] && break
  done
  [ -n "$resolved_bin" ] || { echo "no systemd-resolved (scripts/setup.sh unpacks it into $dir)"; return 1; }
  resolvectl_dir=$(dirname "$(dirname "$(dirname "$resolved_bin")")")/usr/bin
  [ -x "$resolvectl_dir/resolvectl" ] || resolvectl_dir=/usr/bin
  [ -x "$resolvectl_dir/resolvectl" ] || { echo "no resolvectl beside $resolved_bin"; return 1; }
  local t
  for t in dbus-daemon setpriv unshare; do
    command -v "$t" >/dev/null || { echo "needs $t"; return 1; }
  done
}

resolved_start() {
  local ns=$1 dns=$2 dir=$3
  mkdir -p "$dir"
  # resolved, as nobody, must reach the bus socket: the folder is open to all, the socket too.
  chmod 755 "$dir"
  resolved_bus="unix:path=$dir/bus"
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$resolved_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
EOF
  # RESOLVED_CACHE=yes keeps resolved's cache on, as on a desktop; without it every lookup goes to
  # its server, so a benchmark measures the servers.
  cat >"$dir/resolved.conf" <<EOF
[Resolve]
DNS=$dns
LLMNR=no
MulticastDNS=no
DNSSEC=no
Cache=${RESOLVED_CACHE:-no}
DNSStubListener=yes
EOF
  ip netns exec "$ns" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
  resolved_pids+=($!)
  local i
  for i in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  [ -S "$dir/bus" ] || { echo "resolved: the bus did not start"; cat "$dir/bus.log"; return 1; }
  ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="$resolved_bus" unshare -m --propagation private sh -c '
    mount -t tmpfs -o mode=755 tmpfs /run &&
    mkdir -p /run/systemd/resolve /run/systemd/resolved.conf.d &&
    cp "$1" /run/systemd/resolved.conf.d/test.conf &&
    chown -R nobody /run/systemd &&
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
      --inh-caps=+net_bind_service,+net_raw,+setpcap --ambient-caps=+net_bind_service,+net_raw,+setpcap "$2"
  ' resolved "$dir/resolved.conf" "$resolved_bin" >"$dir/resolved.log" 2>&1 &
  resolved_pids+=($!)
  for i in $(seq 100); do
    resolved_ctl "$ns" status >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "resolved: did not answer on its bus"
  tail -n 20 "$dir/resolved.log"
  return 1
}

resolved_ctl() {
  local ns=$1
  shift
  ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="$resolved_bus" "$resolvectl_dir/resolvectl" "$@"
}
