#!/usr/bin/env bash
# Runs the QEMU 10 that set-up unpacked under build/qemu10 (Debian 13's qemu-system-aarch64, for
# -M raspi4b): through its own dynamic loader and libraries, with its own modules (without
# QEMU_MODULE_DIR it loads the machine's QEMU 7.2 modules and aborts with "Only modules from
# the same build can be loaded"), and with -nodefaults -audio none, which keep it from opening
# devices and back-ends nobody asked for.  Arguments are QEMU's; -version works too.
set -euo pipefail
root="${QEMU10_ROOT:-$(cd "$(dirname "$0")/.." && pwd)/build/qemu10}"
if [ ! -x "$root/usr/bin/qemu-system-aarch64" ]; then
  echo "qemu10: no QEMU 10 under $root (scripts/setup-boards.sh qemu10 fetches it)" >&2
  exit 2
fi
export QEMU_MODULE_DIR="$root/usr/lib/x86_64-linux-gnu/qemu"
defaults=(-nodefaults -audio none)
[ "${1:-}" != -version ] || defaults=()
exec "$root/usr/lib64/ld-linux-x86-64.so.2" --library-path "$root/usr/lib/x86_64-linux-gnu" \
  "$root/usr/bin/qemu-system-aarch64" -L "$root/usr/share/qemu" "${defaults[@]}" "$@"
