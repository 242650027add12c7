#!/usr/bin/env bash
# The development relay as the scripts start it (scripts/lib/relay.sh), checked from outside
# with hand-built STUN/TURN requests: it answers a Binding with our own address, refuses an
# Allocate without credentials with 401, a realm and a nonce, grants one with the credentials
# korvane-control hands out but not with a wrong password, and relays to the test networks
# only. Its secret shows in no process list and no log. Runs on loopback without root.
# Usage: relay_test.sh KORVANE-CONTROL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kc=$1
command -v turnserver >/dev/null || { echo "SKIPPED: turnserver is missing (Debian package coturn; scripts/setup.sh installs it)"; exit 77; }
# shellcheck source=scripts/lib/relay.sh
. "$here/../../scripts/lib/relay.sh"

tmp=$(mktemp -d)
kcpid=""
cleanup() {
  set +e
  [ -z "$kcpid" ] || { kill "$kcpid"; wait "$kcpid"; } 2>/dev/null
  relay_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/turnserver.log "$tmp"/control.out; do [ -s "$f" ] && { echo "--- $f"; tail -n 20 "$f"; } >&2; done
  exit 1
}
probe() { python3 "$here/stun_probe.py" "$@"; }

port=$(relay_free_port 127.0.0.1)
relay_start "$tmp" 127.0.0.1 "$port" || fail "the relay did not start"
[ "$relay_url" = "turn:127.0.0.1:$port" ] || fail "relay_url is $relay_url"
secret=$(cat "$relay_secret_file")
[ ${#secret} -ge 32 ] || fail "the secret is short: ${#secret} characters"
for f in "$relay_secret_file" "$tmp/turnserver.conf"; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f has mode $(stat -c %a "$f")"
done
if grep -qF -- "$secret" "/proc/$relay_pid/cmdline"; then fail "the secret is on turnserver's command line"; fi

# A Binding from our own socket is answered with that socket's address.
mapped=$(probe binding 127.0.0.1 "$port") || fail "no Binding success"
[[ $mapped == 127.0.0.1:* ]] || fail "Binding mapped address $mapped"
refused=$(probe allocate 127.0.0.1 "$port") || fail "an Allocate without credentials was not refused as it should be"
[ "$refused" = "401 realm=korvane" ] || fail "refusal: $refused"

# korvane-control hands out credentials the relay takes. The secret reaches it from the file.
echo "relay-test-password" | "$kc" add-account --db "$tmp/control.db" --password-iterations 1000 tester >/dev/null
"$kc" --listen 127.0.0.1:0 --db "$tmp/control.db" --relay "$relay_url" --relay-secret-file "$relay_secret_file" \
  >"$tmp/control.out" 2>&1 &
kcpid=$!
for _ in $(seq 300); do grep -q "serving http" "$tmp/control.out" && break; kill -0 "$kcpid" || break; sleep 0.1; done
url=$(grep -o "serving http://[^ ]*" "$tmp/control.out") || fail "korvane-control did not start"
url=${url#serving }
key=$(head -c 32 /dev/urandom | base64)
answer=$(curl -sS --max-time 30 -H 'Content-Type: application/json' \
  -d "{\"username\":\"tester\",\"password\":\"relay-test-password\",\"name\":\"probe\",\"public_key\":\"$key\"}" \
  "$url/api/v1/devices/register") || fail "registration failed"
field() { python3 -c 'import json,sys; a=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1" <<<"$answer"; }
[ "$(field 'a["relay"]')" = "$relay_url" ] || fail "the answer's relay: $answer"
user=$(field 'a["relay_credentials"]["username"]')
pass=$(field 'a["relay_credentials"]["password"]')
# Peers in the test networks may be reached through it, others not (192.0.2.1 stands for
# the internet, 192.168.1.1 for the LAN of the machine it runs on).
got=$(probe allocate 127.0.0.1 "$port" "$user" "$pass" 10.77.1.2 192.0.2.1 192.168.1.1) ||
  fail "the relay refused korvane-control's credentials for $user: $got"
relayed=$(head -n 1 <<<"$got")
[[ $relayed == 127.0.0.1:* ]] || fail "relayed address $relayed"
[ "$(tail -n +2 <<<"$got")" = $'10.77.1.2 ok\n192.0.2.1 error 403\n192.168.1.1 error 403' ] ||
  fail "permissions: $(tail -n +2 <<<"$got" | tr '\n' ' ')"
if wrong=$(probe allocate 127.0.0.1 "$port" "$user" "not-$pass"); then fail "a wrong password got an allocation"; fi
[ "$wrong" = "error 401" ] || fail "a wrong password was answered with '$wrong'"

kill "$kcpid"; wait "$kcpid" 2>/dev/null || true; kcpid=""
relay_stop
for f in "$tmp/control.out" "$tmp/turnserver.log"; do
  if grep -qF -- "$secret" "$f"; then fail "the secret is in $f"; fi
done
grep -q "relay $relay_url, credentials made from the secret in $relay_secret_file" "$tmp/control.out" ||
  fail "korvane-control did not say where its relay credentials come from"
echo "relay_test: Binding answered with $mapped, Allocate refused without credentials, granted $relayed with them"
