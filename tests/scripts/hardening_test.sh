#!/usr/bin/env bash
# The Linux programs are linked with all symbols bound at start (read-only relocations) and
# carry stack canaries. Usage: hardening_test.sh PROGRAM...
set -euo pipefail
for bin in "$@"; do
  readelf -d "$bin" | grep -Eq 'BIND_NOW|FLAGS.*[[:space:]]NOW' || { echo "FAIL: $bin is not linked with -z now" >&2; exit 1; }
  readelf -lW "$bin" | grep -q 'GNU_RELRO' || { echo "FAIL: $bin has no read-only relocations" >&2; exit 1; }
  readelf -sW "$bin" | grep -q '__stack_chk_fail' || { echo "FAIL: $bin has no stack canaries" >&2; exit 1; }
  echo "hardening_test: $bin ok"
done
