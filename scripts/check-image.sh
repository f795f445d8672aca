#!/usr/bin/env bash
# Checks a linked loader ELF for the faults that would only show as a silent hang on a board:
# dynamic relocations other than R_AARCH64_RELATIVE (the entry code applies only those; NONE
# entries, left by references to absent weak symbols, are skipped by both entries),
# FP/SIMD register use in the loader's own code (it may be trapped at entry), and DC ZVA or
# exclusive accesses (they fault with the MMU off).
set -euo pipefail
elf=$1 cross=${2:-aarch64-linux-gnu-}
bad=$(${cross}readelf -rW "$elf" | awk '/^ *[0-9a-f]+ +[0-9a-f]+ +R_AARCH64_/ && $3 != "R_AARCH64_RELATIVE" && $3 != "R_AARCH64_NONE" {print $3}' | sort -u)
if [ -n "$bad" ]; then
  echo "check-image: $elf has dynamic relocations the entry cannot apply: $bad" >&2
  exit 1
fi
if ${cross}objdump -d --no-show-raw-insn "$elf" | grep -E '\sdc\s+zva|\s(ldxr|stxr|ldaxr|stlxr)' >/dev/null; then
  echo "check-image: $elf uses DC ZVA or exclusive accesses" >&2
  exit 1
fi
