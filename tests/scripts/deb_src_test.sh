#!/usr/bin/env bash
# The deb-src entries the Windows set-up writes, from fake apt folders: one stanza per archive
# and suite, with the Signed-By of its deb entry, however many times the archive is listed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/deb_src.sh
. "$here/../../scripts/lib/deb_src.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The same archive in sources.list (no key named) and in a .sources file (with one).
mkdir -p "$tmp/twice/sources.list.d"
cat >"$tmp/twice/sources.list" <<'L'
# a comment
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian/ bookworm-updates main contrib
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
deb http://example.org/other stable main
L
cat >"$tmp/twice/sources.list.d/debian.sources" <<'L'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# switched off
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Enabled: no
L
write_deb_src "$tmp/twice" "$tmp/out"
cat >"$tmp/want" <<'L'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm-updates
Components: main non-free-firmware contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

L
diff -u "$tmp/want" "$tmp/out" || fail "archive listed twice"

# Only sources.list, without keys: no Signed-By is made up.
mkdir -p "$tmp/plain/sources.list.d"
echo "deb http://deb.debian.org/debian bookworm main" >"$tmp/plain/sources.list"
write_deb_src "$tmp/plain" "$tmp/out2"
grep -q "Signed-By" "$tmp/out2" && fail "a Signed-By appeared from nowhere"
[ "$(grep -c '^Types: deb-src' "$tmp/out2")" = 1 ] || fail "expected one stanza"

# Nothing Debian at all: nothing written.
mkdir -p "$tmp/none/sources.list.d"
echo "deb http://example.org/other stable main" >"$tmp/none/sources.list"
write_deb_src "$tmp/none" "$tmp/out3"
[ ! -s "$tmp/out3" ] || fail "wrote entries for a foreign archive"
echo "deb_src_test: ok"
