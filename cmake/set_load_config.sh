#!/usr/bin/env bash
# Post-link step of every Windows program we build:
#   set_load_config.sh PROGRAM.exe NM
# points the load configuration entry of the program's PE data directory at the
# `_load_config_used` structure linked into it (src/platform/windows/image/load_config.cpp).
# Microsoft's linker fills that entry itself; GNU ld 2.40 leaves it empty, and without it
# Windows never reads the structure's DependentLoadFlags. Running it again changes nothing.
# Needs only bash, od, dd and the toolchain's nm.
set -euo pipefail
exe=$1
nm=$2

fail() { echo "set_load_config: $exe: $*" >&2; exit 1; }
# Little-endian unsigned numbers read from the file at a byte offset.
num() { od -An -v -t "u$2" -j "$1" -N "$2" "$exe" | tr -d ' \n'; }
# Writes a 32-bit little-endian number at a byte offset, in place.
put32() {
  local v=$2
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))" |
    dd of="$exe" bs=1 seek="$1" conv=notrunc status=none
}

[ "$(od -An -c -N 2 "$exe" | tr -d ' ')" = MZ ] || fail "not a PE program"
pe=$(num 60 4)
[ "$(od -An -t x1 -j "$pe" -N 4 "$exe" | tr -d ' ')" = 50450000 ] || fail "no PE signature"
sections=$(num $((pe + 6)) 2)
optsize=$(num $((pe + 20)) 2)
opt=$((pe + 24))
[ "$(num "$opt" 2)" = 523 ] || fail "not a 64-bit (PE32+) program"
base=$(num $((opt + 24)) 8)
[ "$(num $((opt + 108)) 4)" -gt 10 ] || fail "the data directory has no load configuration entry"
entry=$((opt + 112 + 10 * 8))

address=$("$nm" "$exe" | awk '$3 == "_load_config_used" { print $1 }')
[ -n "$address" ] || fail "_load_config_used is not linked in"
rva=$((0x$address - base))

# The structure's first field is its size; find it in the file through the section table.
size=
for ((i = 0; i < sections; i++)); do
  s=$((opt + optsize + i * 40))
  va=$(num $((s + 12)) 4)
  raw=$(num $((s + 16)) 4)
  if [ "$rva" -ge "$va" ] && [ $((rva + 4)) -le $((va + raw)) ]; then
    size=$(num $((rva - va + $(num $((s + 20)) 4))) 4)
    break
  fi
done
[ -n "$size" ] || fail "_load_config_used lies in no section of the file"
[ "$size" -ge 88 ] || fail "_load_config_used is $size bytes, too short to hold DependentLoadFlags"

put32 "$entry" "$rva"
put32 $((entry + 4)) "$size"
# The header changed, so the checksum ld wrote no longer holds; zero means "none", which is
# all Windows asks of a program (only drivers and boot files must carry one).
put32 $((opt + 64)) 0
