#!/usr/bin/env bash
# Installs what the Linux build, its tests and its benchmarks need, from Debian's packages.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libidn2-dev libunistring-dev zlib1g-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 iputils-ping wireguard-tools wireguard-go iperf3 dnsutils procps openssl nftables curl python3
  dnsperf dnsmasq-base socat coturn dbus-daemon libsystemd-shared
  chromium
)

missing=()
# Node and npm drive the panel's browser tests; a machine may already carry them from elsewhere.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# coturn is the relay the scripts start themselves, with a fresh secret, on the address they
# choose. Debian's package would bring up a system turnserver of its own: its init script
# only when TURNSERVER_ENABLED=1 is set in /etc/default/coturn (shipped commented out), but
# its systemd unit is enabled and started by the package's postinst on a machine that runs
# systemd, with /etc/turnserver.conf, holding UDP and TCP 3478 on every address. So a fresh
# install is kept from starting anything (a policy-rc.d of our own for the install's length,
# when the machine has none) and the unit is disabled afterwards. A coturn that was installed
# before is the administrator's and left as it is.
new_coturn=
[[ " ${missing[*]} " == *" coturn "* ]] && new_coturn=1
own_policy=
stop_policy() { [ -z "$own_policy" ] || rm -f /usr/sbin/policy-rc.d; }
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ -n "$new_coturn" ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    own_policy=1
    trap stop_policy EXIT
    printf '#!/bin/sh\n# made by setup.sh while it installs packages: no service starts\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  stop_policy
  own_policy=
fi
if [ -n "$new_coturn" ] && [ -e /lib/systemd/system/coturn.service ] && command -v systemctl >/dev/null; then
  systemctl disable --now coturn.service >/dev/null 2>&1 || systemctl disable coturn.service >/dev/null 2>&1 || true
  echo "setup: coturn's system service is disabled; the scripts start turnserver themselves"
fi

# systemd-resolved for the split DNS test and benchmark, unpacked into a folder of its own and
# never installed: the package's postinst would point /etc/resolv.conf at its stub, which on a
# machine without systemd running leaves this machine (and every later apt fetch) without name
# resolution. The tests start it themselves, in a namespace with a private /run and bus. The
# version matches the installed libsystemd-shared, whose private library it links against.
resolved_dir=${KORVANE_RESOLVED_DIR:-/var/cache/korvane-resolved}
shared_version=$(dpkg-query -W -f='${Version}' libsystemd-shared 2>/dev/null || true)
if [ -n "$shared_version" ] && [ "$(cat "$resolved_dir/version" 2>/dev/null)" != "$shared_version" ]; then
  echo "setup: unpacking systemd-resolved $shared_version into $resolved_dir"
  work=$(mktemp -d)
  chown _apt "$work" 2>/dev/null || true  # apt downloads as its own user where it has one
  if (cd "$work" && { apt-get download -q "systemd-resolved=$shared_version" 2>/dev/null ||
        { apt-get update -q && apt-get download -q "systemd-resolved=$shared_version"; }; }); then
    rm -rf "$resolved_dir"
    mkdir -p "$resolved_dir"
    dpkg-deb -x "$work"/systemd-resolved_*.deb "$resolved_dir"
    echo "$shared_version" >"$resolved_dir/version"
  else
    echo "setup: systemd-resolved $shared_version could not be fetched; the split DNS test will skip"
  fi
  rm -rf "$work"
fi
