#!/usr/bin/env bash
# Builds the Windows installer (an MSI, with wixl from msitools) from a built Tessaly.exe:
#   bash cmake/make_msi.sh --program Tessaly.exe --version 0.7.0 --wxs tessaly.wxs --icon tessaly.ico \
#     --out Tessaly-0.7.0.msi [--wintun wintun.dll] [--webview2-loader WebView2Loader.dll] [--strip STRIP]
# The program is copied, stripped of its debugging symbols (a debug build's are most of its
# size) and, like the MSI after it, signed with osslsigncode when a certificate is named:
#   KORVANE_SIGN_CERT       the code-signing certificate (PEM, with its chain) or a PKCS#12 file
#   KORVANE_SIGN_KEY        its private key (PEM); not needed for PKCS#12
#   KORVANE_SIGN_PASS_FILE  a file holding the key's password, when it has one (never an argument:
#                           command lines are visible to every user of the machine)
#   KORVANE_SIGN_TIMESTAMP_URL  a time-stamping service, so signatures outlive the certificate
# The libraries the program carries (wintun.dll, WebView2Loader.dll) are their makers' and
# signed by them; they are shipped as they are.
set -euo pipefail

program="" version="" wxs="" icon="" out="" wintun="" loader="" strip=""
while (($#)); do
  case $1 in
    --program) program=$2 ;;
    --version) version=$2 ;;
    --wxs) wxs=$2 ;;
    --icon) icon=$2 ;;
    --out) out=$2 ;;
    --wintun) wintun=$2 ;;
    --webview2-loader) loader=$2 ;;
    --strip) strip=$2 ;;
    *) echo "make_msi: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for v in program version wxs icon out; do
  [ -n "${!v}" ] || { echo "make_msi: --$v is missing" >&2; exit 2; }
done
# Windows Installer compares three numbers of at most 255.65535.65535; anything else would
# make upgrades go wrong without a word.
if ! [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || ((BASH_REMATCH[1] > 255 || BASH_REMATCH[2] > 255 ||
  BASH_REMATCH[3] > 65535)); then
  echo "make_msi: version \"$version\" is not major.minor.build (at most 255.255.65535)" >&2
  exit 2
fi
command -v wixl >/dev/null || { echo "make_msi: wixl is missing (Debian package wixl)" >&2; exit 1; }

sign() {  # sign IN OUT
  local args=(sign -h sha256 -n Tessaly -in "$1" -out "$2")
  case ${KORVANE_SIGN_CERT,,} in
    *.p12 | *.pfx) args+=(-pkcs12 "$KORVANE_SIGN_CERT") ;;
    *) args+=(-certs "$KORVANE_SIGN_CERT" -key "${KORVANE_SIGN_KEY:?KORVANE_SIGN_KEY names no key}") ;;
  esac
  [ -z "${KORVANE_SIGN_PASS_FILE:-}" ] || args+=(-readpass "$KORVANE_SIGN_PASS_FILE")
  [ -z "${KORVANE_SIGN_TIMESTAMP_URL:-}" ] || args+=(-t "$KORVANE_SIGN_TIMESTAMP_URL")
  osslsigncode "${args[@]}" >/dev/null || { echo "make_msi: signing $1 failed" >&2; exit 1; }
}

out=$(realpath -m "$out")
stage=$(mktemp -d "${out%/*}/.msi-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
if [ -n "$strip" ]; then
  "$strip" -o "$stage/unsigned.exe" "$program"
else
  cp "$program" "$stage/unsigned.exe"
fi
defines=(-D "Version=$version" -D ProgramFile=Tessaly.exe -D IconFile=Tessaly.ico)
if [ -n "${KORVANE_SIGN_CERT:-}" ]; then
  sign "$stage/unsigned.exe" "$stage/Tessaly.exe"
else
  mv "$stage/unsigned.exe" "$stage/Tessaly.exe"
fi
cp "$icon" "$stage/Tessaly.ico"
if [ -n "$wintun" ]; then cp "$wintun" "$stage/wintun.dll"; defines+=(-D WintunDll=wintun.dll); fi
if [ -n "$loader" ]; then cp "$loader" "$stage/WebView2Loader.dll"; defines+=(-D WebView2LoaderDll=WebView2Loader.dll); fi
cp "$wxs" "$stage/tessaly.wxs"

# wixl takes its sources relative to the folder it runs in, and reports ICE-like problems on
# standard error; any such report fails the build.
(cd "$stage" && wixl -a x64 "${defines[@]}" -o unsigned.msi tessaly.wxs) 2>"$stage/wixl.log" || {
  cat "$stage/wixl.log" >&2; exit 1
}
if [ -s "$stage/wixl.log" ]; then
  echo "make_msi: wixl reported problems:" >&2
  cat "$stage/wixl.log" >&2
  exit 1
fi
# wixl writes the secure properties of its upgrade search only; the preset of the start at
# sign-in must reach the installing service from an unprivileged command line too.
msibuild "$stage/unsigned.msi" -q "UPDATE \`Property\` SET \`Value\` = 'STARTATSIGNIN;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE \`Property\` = 'SecureCustomProperties'"
if [ -n "${KORVANE_SIGN_CERT:-}" ]; then
  sign "$stage/unsigned.msi" "$stage/signed.msi"
  mv "$stage/signed.msi" "$out.tmp"
else
  mv "$stage/unsigned.msi" "$out.tmp"
fi
mv "$out.tmp" "$out"
echo "make_msi: $out ($version$([ -n "${KORVANE_SIGN_CERT:-}" ] && echo ", signed" || echo ", not signed"))"
