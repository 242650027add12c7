#!/usr/bin/env bash
# The Windows installer as a person meets it, under Wine on a virtual display: the MSI's tables,
# its signatures (a throw-away certificate made here), a quiet install, the installed program
# starting, an upgrade in place to a newer version, the start at sign-in, and the uninstall with
# its clean-up, which keeps the user's data. Called by scripts/test-windows.sh after the other
# Windows tests, with the same build folder; also usable alone:
#   bash scripts/test-windows-installer.sh [build folder]
# Runs in a Wine prefix of its own (a copy of the tests' one), so nothing it installs stays
# behind for other tests. The screenshot is kept in <build>/gui-artefacts/installed-tessaly.png.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${KORVANE_WIN_BUILD:-build/win}}
build=$(cd "$build" && pwd)
cache=${KORVANE_WIN_CACHE:-/var/cache/korvane-win}
base_prefix=${KORVANE_WINEPREFIX:-$cache/wine-prefix}

for tool in wixl msiinfo msibuild osslsigncode openssl Xvfb import convert wine; do
  command -v "$tool" >/dev/null || { echo "test-windows-installer: $tool is missing (scripts/setup-windows.sh installs it)" >&2; exit 1; }
done
version=$(sed -n 's/^KORVANE_MSI_VERSION:STRING=//p' "$build/CMakeCache.txt")
msi=$build/Tessaly-$version.msi
[ -f "$msi" ] || { echo "test-windows-installer: $msi is missing (build the target tessaly_msi)" >&2; exit 1; }
program=$build/src/cmd/korvane-gui/Tessaly.exe
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")

work=$build/installer-test
rm -rf "$work"
mkdir -p "$work" "$build/gui-artefacts"
passed=0 failed=0
check() {  # check "what" command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "test-windows-installer: FAILED: $what" >&2
  fi
}
has() { grep -qF -- "$2" "$1"; }
# The same in a file that may be UTF-16 (as the task scheduler keeps definitions): its ASCII
# survives the loss of the zero bytes.
has_text() { tr -d '\0\r' <"$1" | grep -qF -- "$2"; }
exists() { [ -e "$1" ]; }
absent() { [ ! -e "$1" ]; }

# --- the MSI's tables -------------------------------------------------------------------------
tables=$(msiinfo tables "$msi")
for t in File Component Directory Feature FeatureComponents Shortcut Registry CustomAction \
  InstallExecuteSequence Upgrade Property Media Icon; do
  check "table $t in the MSI" grep -qx "$t" <<<"$tables"
done
msiinfo suminfo "$msi" >"$work/suminfo.txt"
check "a 64-bit package" has "$work/suminfo.txt" "Template: x64;1033"
check "package text keeps data" has "$work/suminfo.txt" "Comments: Removing Tessaly keeps every user's data folder"
msiinfo export "$msi" CustomAction >"$work/ca.idt"
msiinfo export "$msi" InstallExecuteSequence >"$work/seq.idt"
msiinfo export "$msi" Property >"$work/prop.idt"
msiinfo export "$msi" Upgrade >"$work/upgrade.idt"
# 18: a program installed with the product; +64 its exit status ignored; +1024 deferred, +2048
# as the system (not the user).
check "quit action" has "$work/ca.idt" $'QuitRunning\t82\tTessalyExe\t--quit'
check "clean-up action" has "$work/ca.idt" $'CleanUp\t3154\tTessalyExe\t--cleanup'
check "quit before the files are checked" has "$work/seq.idt" $'QuitRunning\tInstalled OR WIX_UPGRADE_DETECTED\t1390'
check "clean-up on removal only, before the files go" has "$work/seq.idt" \
  $'CleanUp\tREMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE\t3450'
check "older versions removed" has "$work/seq.idt" $'RemoveExistingProducts\t\t1401'
check "product version" has "$work/prop.idt" $'ProductVersion\t'"$version"
check "upgrade code" has "$work/prop.idt" $'UpgradeCode\t{6E1F7C3A-2B8D-4C55-9A41-7D0E3B6F2A18}'
check "per machine" has "$work/prop.idt" $'ALLUSERS\t1'
check "start at sign-in preset off" has "$work/prop.idt" $'STARTATSIGNIN\t0'
check "preset passed to the service" has "$work/prop.idt" $'SecureCustomProperties\tSTARTATSIGNIN;'
check "uninstall text keeps data" has "$work/prop.idt" "keeps every user's data folder"
check "older versions detected" has "$work/upgrade.idt" "{6E1F7C3A-2B8D-4C55-9A41-7D0E3B6F2A18}"

# --- signatures, with a certificate that lives only in this run --------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Tessaly test signing" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
next=${version%.*}.$((${version##*.} + 1))
for v in "$version" "$next"; do
  KORVANE_SIGN_CERT=$work/cert.pem KORVANE_SIGN_KEY=$work/key.pem bash cmake/make_msi.sh --program "$program" \
    --version "$v" --wxs src/cmd/korvane-gui/tessaly.wxs --icon src/cmd/korvane-gui/tessaly.ico \
    --out "$work/Tessaly-$v.msi" ${strip:+--strip "$strip"} >/dev/null
done
# The libraries a build carries go beside the program (the test build's stand-ins play them).
bash cmake/make_msi.sh --program "$program" --version "$version" --wxs src/cmd/korvane-gui/tessaly.wxs \
  --icon src/cmd/korvane-gui/tessaly.ico --out "$work/carrying.msi" ${strip:+--strip "$strip"} \
  --wintun "$build/src/wg/wintun-standin.dll" \
  --webview2-loader "$build/src/cmd/korvane-gui/webview2-loader-standin.dll" >/dev/null
msiinfo export "$work/carrying.msi" File >"$work/carrying-files.idt"
check "carried wintun.dll shipped" grep -q $'^WintunDll\tWintun\twintun.dll\t' "$work/carrying-files.idt"
check "carried WebView2Loader.dll shipped" \
  grep -q $'^WebView2LoaderDll\tWebView2Loader\tWebView2Loader.dll\t' "$work/carrying-files.idt"
msiinfo export "$msi" File >"$work/files.idt"
check "a build carrying nothing ships the program alone" test "$(tail -n +4 "$work/files.idt" | cut -f3 | tr -d '\r')" = Tessaly.exe

verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; }
check "signed MSI verifies" verify "$work/Tessaly-$version.msi"
msiextract -C "$work/extracted" "$work/Tessaly-$version.msi" >/dev/null
inner=$(find "$work/extracted" -name Tessaly.exe | head -n1)
check "signed program in the MSI verifies" verify "$inner"
for f in "$inner" "$work/Tessaly-$version.msi"; do
  python3 - "$f" "$work/flipped" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[len(data) // 3] ^= 0x01
open(sys.argv[2], 'wb').write(data)
EOF
  check "a flipped byte in ${f##*/} fails verification" bash -c "! osslsigncode verify -CAfile '$work/cert.pem' -in '$work/flipped' >/dev/null 2>&1"
done
check "unsigned MSI of the build does not verify" bash -c "! osslsigncode verify -CAfile '$work/cert.pem' -in '$msi' >/dev/null 2>&1"

# --- Wine with a display, in a prefix of its own ------------------------------------------------
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cp -a "$base_prefix" "$WINEPREFIX"
rm -f "$WINEPREFIX/wineserver"
# shellcheck source=scripts/lib/wine_display.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/wine_display.sh"
started=""
cleanup() {
  [ -z "$started" ] || kill "$started" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  stop_xvfb
}
trap cleanup EXIT
start_xvfb test-windows-installer
wineserver -p </dev/null >/dev/null 2>&1 || true
# Services Wine starts on first use (the task scheduler among them) are started here, so none
# inherits a pipe of a program under test.
wine cmd.exe /c ver </dev/null >/dev/null 2>&1 || true
wine schtasks /Query </dev/null >/dev/null 2>&1 || true
link_cjk_fonts

c=$WINEPREFIX/drive_c
installed="$c/Program Files/Tessaly"
data=$c/users/$(id -un)/AppData/Local/korvane
task=$c/windows/system32/tasks/Tessaly
msiexec() { timeout 180 wine msiexec "$@" </dev/null >/dev/null 2>&1; }
win() { winepath -w "$1"; }
# Starts the installed program and waits (a minute at most) for its log to say `$1`.
start_installed() {
  wine "C:\\Program Files\\Tessaly\\Tessaly.exe" </dev/null >/dev/null 2>&1 &
  started=$!
  for _ in $(seq 1 600); do
    grep -qF -- "$1" "$data/gui.log" 2>/dev/null && return
    sleep 0.1
  done
}
stop_installed() {
  kill "$started" 2>/dev/null || true
  wait "$started" 2>/dev/null || true
  started=""
}
uninstall_entries() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null 2>/dev/null | tr -d '\r' |
    grep -c 'DisplayName *REG_SZ *Tessaly$' || true
}
entry_version() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null 2>/dev/null |
    sed -n 's/^ *DisplayVersion *REG_SZ *//p' | tr -d '\r'
}
menu_folder() {  # where the installer put the Start menu's programs, from its log
  tr -d '\r\0' <"$1" | sed -n 's/^Property(S): ProgramMenuFolder = //p' | head -n1
}

# Install.
check "quiet install" msiexec /i "$(win "$work/Tessaly-$version.msi")" /qn /l*v "$(win "$work/install.log")"
check "program in Program Files" exists "$installed/Tessaly.exe"
check "installed program is the signed one" verify "$installed/Tessaly.exe"
menu=$(menu_folder "$work/install.log")
shortcut=$(winepath -u "${menu}Tessaly.lnk" 2>/dev/null || true)
check "Start-menu shortcut" exists "$shortcut"
check "one entry in the installed programs" test "$(uninstall_entries)" = 1
check "its version" test "$(entry_version)" = "$version"

# The installed program starts; without the WebView2 runtime (which Wine cannot run) what it
# shows is its box saying so, with its log's path.
mkdir -p "$data/inbox"
printf 'a file someone sent\n' >"$data/inbox/received.txt"
start_installed "startup failed"
check "installed program started" grep -q "Korvane GUI .* starting" "$data/gui.log"
previous="" shot=$build/gui-artefacts/installed-tessaly
for _ in $(seq 1 40); do  # until the screen has stopped changing
  import -display "$DISPLAY" -window root "ppm:$shot.ppm" 2>/dev/null || break
  sum=$(md5sum <"$shot.ppm")
  [ "$sum" = "$previous" ] && break
  previous=$sum
  sleep 0.25
done
convert "$shot.ppm" "$shot.png" 2>/dev/null && rm -f "$shot.ppm"
check "screenshot of the installed program" exists "$shot.png"
stop_installed

# A newer version replaces it in place, presetting the start at sign-in.
check "upgrade" msiexec /i "$(win "$work/Tessaly-$next.msi")" /qn STARTATSIGNIN=1 /l*v "$(win "$work/upgrade.log")"
check "still one entry in the installed programs" test "$(uninstall_entries)" = 1
check "the newer version" test "$(entry_version)" = "$next"
check "program still in Program Files" exists "$installed/Tessaly.exe"
check "shortcut still there" exists "$shortcut"
check "preset written" bash -c "wine reg query 'HKLM\\Software\\Tessaly' /v StartAtSignIn </dev/null 2>/dev/null | grep -q 0x1"
check "received file kept by the upgrade" exists "$data/inbox/received.txt"

# The program honours the preset at its next start: a task that starts it in the tray at sign-in.
: >"$data/gui.log"
start_installed "start at sign-in: "
stop_installed
check "preset honoured at the start" has "$data/gui.log" "start at sign-in: on, task Tessaly starts C:\\Program Files\\Tessaly\\Tessaly.exe"
check "sign-in task made" exists "$task"
# The user's own choice, both ways.
wine "C:\\Program Files\\Tessaly\\Tessaly.exe" --start-at-sign-in=off </dev/null >/dev/null 2>&1 || true
check "sign-in task removed when turned off" absent "$task"
wine "C:\\Program Files\\Tessaly\\Tessaly.exe" --start-at-sign-in=on </dev/null >/dev/null 2>&1 || true
check "sign-in task made again when turned on" exists "$task"
# Wine's scheduler keeps the description and the settings of a definition but drops its
# trigger, principal and action (the unit tests check those in the definition handed to it).
if [ -e "$task" ]; then
  check "task is ours" has_text "$task" '<Description>Starts Tessaly in the notification area when you sign in.</Description>'
  check "task has no time limit" has_text "$task" '<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>'
  check "task starts on battery" has_text "$task" '<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>'
fi

# Uninstall.
: >"$data/gui.log"
check "quiet uninstall" msiexec /x "$(win "$work/Tessaly-$next.msi")" /qn /l*v "$(win "$work/remove.log")"
check "program removed" absent "$installed/Tessaly.exe"
check "install folder removed" absent "$installed"
check "shortcut removed" absent "$shortcut"
check "task removed" absent "$task"
check "no entry in the installed programs" test "$(uninstall_entries)" = 0
check "preset removed" bash -c "! wine reg query 'HKLM\\Software\\Tessaly' </dev/null >/dev/null 2>&1"
check "received file kept" has "$data/inbox/received.txt" "a file someone sent"
# The clean-up's command lines, exactly as they were handed to Windows.
log=$data/gui.log
tr -d '\r' <"$log" | sed 's/^[0-9/]* [0-9:]* //' >"$work/cleanup.log"
expected=(
  "clean-up runs: C:\\windows\\system32\\schtasks.exe /Delete /TN Tessaly /F"
  "clean-up: task Tessaly: removed"
  "clean-up runs: C:\\windows\\system32\\netsh.exe advfirewall firewall delete rule name=Tessaly"
  "clean-up runs: C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive -Command \"Remove-NetNat -Name 't-saly' -Confirm:\$false -ErrorAction SilentlyContinue\""
  "clean-up: done, "
)
for line in "${expected[@]}"; do
  check "clean-up log: $line" grep -qF -- "$line" "$work/cleanup.log"
done
check "clean-up says data is kept" grep -q "data folders kept" "$work/cleanup.log"
# Wine's PowerShell is a stand-in that does nothing and succeeds; it has no Wintun: that step
# fails, is logged, and stops nothing.
check "the NAT step is logged" grep -q "^clean-up: NAT t-saly: " "$work/cleanup.log"
check "the NRPT step ran after it" grep -q "^clean-up runs: .*powershell.exe .*Comment -eq 'Tessaly mesh DNS'.*Remove-DnsClientNrptRule -Force" "$work/cleanup.log"
check "the adapter step ran after it" grep -q "^clean-up: adapter korvane0: " "$work/cleanup.log"
check "its failure is counted and stops nothing" grep -q "^clean-up: done, 1 step(s) failed; data folders kept" "$work/cleanup.log"

echo "test-windows-installer: screenshot $shot.png"
[ "$failed" = 0 ] || sed 's/^/test-windows-installer: clean-up log: /' "$work/cleanup.log" >&2
echo "installer: $passed passed, $failed failed"
[ "$failed" = 0 ]
