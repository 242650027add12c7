#!/usr/bin/env bash
# Split DNS end to end: korvane-control and two clients in namespaces of their own; alpha's
# namespace runs systemd-resolved (scripts/lib/resolved.sh) with a "normal" name server in the
# router namespace (dnsmasq, answering outside.test) as its global server, and its programs ask
# resolved's stub. With mesh DNS on, `getent hosts gamma.tsaly` and `ping gamma.tsaly` work at
# alpha through the system resolver; with it off they fail; outside.test resolves throughout.
# After kill -9 of alpha's client and a restart, resolved holds nothing of ours.
# gamma's namespace has no resolved: there the client changes nothing and its panel says so.
# Needs root, /dev/net/tun, ip, nft, curl, python3, ping, getent, dig, dnsmasq and systemd-resolved
# (unpacked by scripts/setup.sh). Exit code 77 means skipped.
set -euo pipefail
kc=${1:?usage: splitdns_e2e.sh korvane-control korvane}
kv=${2:?usage: splitdns_e2e.sh korvane-control korvane}

# shellcheck source=scripts/lib/mesh.sh
. "$(dirname "$0")/../../../scripts/lib/mesh.sh"
# shellcheck source=scripts/lib/resolved.sh
. "$(dirname "$0")/../../../scripts/lib/resolved.sh"
mesh_need_root curl python3 ping getent dig dnsmasq
why=$(resolved_find) || { echo "SKIPPED: $why"; exit 77; }
resolved_find

mesh_init ks "$kc" "$kv"
busdir=$(mktemp -d /tmp/ksbus.XXXXXX)
cleanup() {
  local p
  for p in "${resolved_pids[@]}"; do kill "$p" 2>/dev/null; done
  mesh_cleanup
  rm -rf "$busdir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$mtmp"/*.log "$mtmp"/*.err "$mtmp"/c*/gui.log "$busdir"/resolved.log; do
    [ -s "$f" ] && { echo "  $f:"; tail -n 30 "$f" | sed 's/^/    /'; }
  done
  resolved_ctl "$(mesh_ns_name 1)" status 2>&1 | sed 's/^/    /'
  exit 1
}
step() { echo "--- [${SECONDS}s] $*"; }
connected() { [ "$(mesh_field "$1" phase)" = 已连接 ]; }
feature() { mesh_panel "${2:-1}" api/features "{\"magic_dns\":$1,\"provide_exit\":false,\"use_exit\":\"\",\"advertise\":[]}" | grep -q '"ok"' || fail "client ${2:-1} refused mesh DNS $1"; }
login() { mesh_panel "$1" api/login "{\"username\":\"lin\",\"password\":\"pw-lin\",\"name\":\"$2\",\"invite_code\":\"\"}" | grep -q '"ok"' || fail "client $1 could not sign in"; }
# Through the system resolver: glibc, /etc/resolv.conf, resolved's stub.
resolves() { [ "$(in_ns 1 getent hosts "$1" | awk '{print $1}')" = "$2" ]; }
unresolved() { ! in_ns 1 getent hosts "$1" >/dev/null; }
# What resolved holds for any link: our routing domain shows up here while it is set.
holds_ours() { resolved_ctl "$(mesh_ns_name 1)" domain 2>/dev/null | grep -q 'tsaly'; }
holds_nothing() { ! holds_ours; }

step "control plane with a normal name server beside it, resolved at alpha"
mesh_control || fail "korvane-control did not start"
mesh_account lin pw-lin
in_ns C dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.76.0.1 \
  --address=/outside.test/192.0.2.77 --pid-file="$mtmp/dnsmasq.pid" >"$mtmp/dnsmasq.log" 2>&1 &
mpids+=($!)
# gamma has resolvectl but no resolved to talk to: a machine where nothing can be changed.
menv[2]="DBUS_SYSTEM_BUS_ADDRESS=unix:path=$busdir/no-bus PATH=$resolvectl_dir:$PATH"
mesh_client 2 || fail "client 2 did not start"
mesh_ns 1
mesh_link 1 10.77.1.2/24 C 10.77.1.1/24 "km1$mid"
in_ns 1 ip route add default via 10.77.1.1
echo "nameserver 127.0.0.53" >"/etc/netns/$(mesh_ns_name 1)/resolv.conf"
# Its cache on, as on a desktop: taking the setting back must take what it cached with it.
RESOLVED_CACHE=yes resolved_start "$(mesh_ns_name 1)" 10.76.0.1 "$busdir" || fail "resolved did not start"
menv[1]="DBUS_SYSTEM_BUS_ADDRESS=$resolved_bus PATH=$resolvectl_dir:$PATH"
mesh_start_client 1 || fail "client 1 did not start"
mesh_wait "outside.test through resolved" resolves outside.test 192.0.2.77 || fail "the normal server does not answer through resolved"

step "gamma, then alpha sign in"
login 2 gamma
mesh_wait "gamma connected" connected 2 || fail "gamma not connected"
login 1 alpha
mesh_wait "alpha connected" connected 1 || fail "alpha not connected"
gamma_ip=$(mesh_field 2 virtual_ip)
unresolved gamma.tsaly || fail "gamma.tsaly resolves before mesh DNS is on"

step "mesh DNS on: the system resolver asks the responder for .tsaly only"
feature true
mesh_wait "alpha connected" connected 1 || fail "alpha not connected after the feature"
note=$(mesh_field 1 dns_note)
[[ $note == 系统解析已接管\ .tsaly* ]] || fail "dns_note: $note"
resolves gamma.tsaly "$gamma_ip" || fail "getent hosts gamma.tsaly: $(in_ns 1 getent hosts gamma.tsaly || true)"
resolves GAMMA.tsaly "$gamma_ip" || fail "upper-case name"
in_ns 1 ping -c 1 -W 5 gamma.tsaly >/dev/null || fail "ping gamma.tsaly"
resolves outside.test 192.0.2.77 || fail "outside.test stopped resolving with mesh DNS on"
unresolved nobody.tsaly || fail "an unknown mesh name resolves"
resolved_ctl "$(mesh_ns_name 1)" status korvane0 | grep -q 'DNS Domain: ~tsaly' || fail "no ~tsaly on korvane0"

step "where resolved does not run, nothing is changed and the panel says so"
feature true 2
mesh_wait "gamma connected" connected 2 || fail "gamma not connected with mesh DNS on"
note=$(mesh_field 2 dns_note)
[[ $note == 本机没有运行\ systemd-resolved* ]] || fail "gamma's dns_note: $note"
gamma_dns=$(mesh_field 2 dns_addr)
[ "$(in_ns 2 dig +short +time=2 +tries=3 -p "${gamma_dns##*:}" "@${gamma_dns%:*}" alpha.tsaly A)" = "$(mesh_field 1 virtual_ip)" ] ||
  fail "gamma's responder does not answer as before"

step "mesh DNS off: taken back"
feature false
unresolved gamma.tsaly || fail "gamma.tsaly still resolves with mesh DNS off"
! holds_ours || fail "resolved still holds ~tsaly: $(resolved_ctl "$(mesh_ns_name 1)" domain)"
[ "$(mesh_field 1 dns_note)" = "" ] || fail "dns_note with the responder off: $(mesh_field 1 dns_note)"
resolves outside.test 192.0.2.77 || fail "outside.test stopped resolving with mesh DNS off"
in_ns 1 ping -c 1 -W 5 "$gamma_ip" >/dev/null || fail "gamma by address with mesh DNS off"

step "on again, then alpha's client is killed with SIGKILL and started again"
feature true
mesh_wait "gamma.tsaly again" resolves gamma.tsaly "$gamma_ip" || fail "gamma.tsaly does not resolve again"
kill -9 "${cpid[1]}"
wait "${cpid[1]}" 2>/dev/null || true
link_gone() { ! in_ns 1 ip link show korvane0 >/dev/null 2>&1; }
mesh_wait "the tunnel's link to go" link_gone || fail "korvane0 outlived its client"
mesh_start_client 1 || fail "client 1 did not start again"
! holds_ours || fail "a stale ~tsaly after the restart: $(resolved_ctl "$(mesh_ns_name 1)" domain)"
unresolved gamma.tsaly || fail "gamma.tsaly resolves from a stale setting"
resolves outside.test 192.0.2.77 || fail "outside.test after the restart"
# The restarted client picks the saved feature up again on the next change.
feature true
mesh_wait "alpha connected" connected 1 || fail "alpha not connected after the restart"
mesh_wait "gamma.tsaly after the restart" resolves gamma.tsaly "$gamma_ip" || fail "gamma.tsaly after the restart"

step "sign-out takes it back"
mesh_panel 1 api/logout '{}' >/dev/null
mesh_wait "nothing of ours in resolved" holds_nothing || fail "~tsaly after sign-out"
unresolved gamma.tsaly || fail "gamma.tsaly after sign-out"
echo "PASS (${SECONDS}s)"
