#!/usr/bin/env bash
# Checks a linked loader ELF for the faults that would only show as a silent hang on a board:
# dynamic relocations other than R_AARCH64_RELATIVE (the entry code applies only those; NONE
# entries, left by references to absent weak symbols, are skipped by both entries), DC ZVA or
# exclusive accesses (they fault with the MMU off), and, in the loader's own objects given
# after the toolchain prefix, FP/SIMD register use (FP/SIMD may be trapped at entry, and the
# kernel expects the state the entry found).
# Usage: check-image.sh ELF [CROSS-PREFIX [OBJECT...]]
set -euo pipefail
elf=$1 cross=${2:-aarch64-linux-gnu-}
shift $(( $# < 2 ? $# : 2 ))

# Assembly routines that may use FP/SIMD registers: each turns FP/SIMD on for its phase and
# leaves the trap and register state as it found them.  One symbol a line.
fp_simd_allowed=(
  simd_copy_blocks_up     # block_copy_simd.S: while the copy phase has FP/SIMD enabled
  simd_copy_blocks_down
  simd_fill_blocks
)

bad=$(${cross}readelf -rW "$elf" | awk '/^ *[0-9a-f]+ +[0-9a-f]+ +R_AARCH64_/ && $3 != "R_AARCH64_RELATIVE" && $3 != "R_AARCH64_NONE" {print $3}' | sort -u)
if [ -n "$bad" ]; then
  echo "check-image: $elf has dynamic relocations the entry cannot apply: $bad" >&2
  exit 1
fi
if ${cross}objdump -d --no-show-raw-insn "$elf" | grep -E '\sdc\s+zva|\s(ldxr|stxr|ldaxr|stlxr)' >/dev/null; then
  echo "check-image: $elf uses DC ZVA or exclusive accesses" >&2
  exit 1
fi

# FP/SIMD use: an instruction that names a SIMD&FP or SVE register (v0-v31 with an arrangement
# or element, q/d/s/h/b0-31, z0-31), FPCR or FPSR, or a floating-point instruction.  Target
# addresses with their <symbol> are left out first: an address may read like a register
# ("b d8 <f+0xd8>").
[ $# -gt 0 ] || exit 0
fp_simd=$(${cross}objdump -d --no-show-raw-insn "$@" | awk -v allowed="${fp_simd_allowed[*]:-}" '
  BEGIN { split(allowed, a, " "); for (i in a) ok[a[i]] = 1 }
  /^[0-9a-f]+ <.*>:$/ { fn = substr($2, 2, length($2) - 3); next }
  /^ +[0-9a-f]+:\t/ {
    line = $0
    gsub(/[0-9a-f]* *<[^>]*>/, "", line)
    n = split(line, f, "\t")
    ins = f[2]; ops = n >= 3 ? f[3] : ""
    reg = "(^|[^a-z0-9_])((([qdshbz]([0-9]|[12][0-9]|3[01]))|fpcr|fpsr)([^a-z0-9_]|$)|v([0-9]|[12][0-9]|3[01])[.[])"
    if ((ops ~ reg || ins ~ /^(f[a-z]|[su]cvtf)/) && !(fn in ok) && !(fn in seen)) {
      seen[fn] = 1
      print fn ": " ins " " ops
    }
  }')
if [ -n "$fp_simd" ]; then
  echo "check-image: FP/SIMD registers used outside the allowed routines:" >&2
  echo "$fp_simd" >&2
  exit 1
fi
