#!/usr/bin/env bash
# The Linux programs are linked with all symbols bound at start (read-only relocations) and
# carry stack canaries. Usage: hardening_test.sh PROGRAM...
set -euo pipefail
for bin in "$@"; do
  # Whole listings first: grep -q stops reading early, and readelf's broken pipe would fail
  # the pipeline even on a match.
  dynamic=$(readelf -d "$bin"); segments=$(readelf -lW "$bin"); symbols=$(readelf -sW "$bin")
  grep -Eq 'BIND_NOW|FLAGS.*[[:space:]]NOW' <<<"$dynamic" || { echo "FAIL: $bin is not linked with -z now" >&2; exit 1; }
  grep -q 'GNU_RELRO' <<<"$segments" || { echo "FAIL: $bin has no read-only relocations" >&2; exit 1; }
  grep -q '__stack_chk_fail' <<<"$symbols" || { echo "FAIL: $bin has no stack canaries" >&2; exit 1; }
  echo "hardening_test: $bin ok"
done
