# shellcheck shell=bash
# A virtual X display (Xvfb) for the Windows programs that Wine runs with windows, sourced by the
# scripts that test them.
#   start_xvfb NAME   starts Xvfb on a free display, exports DISPLAY; NAME prefixes its errors
#   stop_xvfb         stops it (harmless when it never started)
#   link_cjk_fonts    lets the dialog fonts of the current WINEPREFIX borrow the Chinese glyphs
#                     of WenQuanYi Micro Hei, which they lack

start_xvfb() {
  local name=$1
  _xvfb_display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$_xvfb_display_file" 2>/dev/null &
  _xvfb_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$_xvfb_display_file" ] && break
    kill -0 "$_xvfb_pid" 2>/dev/null || { echo "$name: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$_xvfb_display_file" ] || { echo "$name: Xvfb gave no display" >&2; exit 1; }
  DISPLAY=:$(head -n1 "$_xvfb_display_file")
  export DISPLAY
}

stop_xvfb() {
  if [ -n "${_xvfb_pid:-}" ]; then
    kill "$_xvfb_pid" 2>/dev/null || true
    wait "$_xvfb_pid" 2>/dev/null || true
  fi
  rm -f "${_xvfb_display_file:-}"
}

link_cjk_fonts() {
  local font
  for font in Tahoma "Microsoft Sans Serif" "MS Shell Dlg" "MS Shell Dlg 2"; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v "$font" \
      /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f </dev/null >/dev/null 2>&1 || true
  done
}
