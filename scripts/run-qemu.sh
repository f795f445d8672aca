#!/usr/bin/env bash
# Boots an image in QEMU with the serial line on this terminal.  MACHINE: one of the table in
# scripts/qemu_machines.py (raspi3b, raspi4b, virt-uefi, virt-a76), which gives its command line.
# IMAGE (default: the machine's example image) is any boot image.
# The run ends when QEMU does (the kernel reset the machine, or Ctrl-A X), or when the loader
# stops at its key prompt, and one line says how it ended.  The example image must bring the
# example kernel's report that all its checks passed; another image must start its kernel.
# RUN_WAIT=1 keeps the prompt waiting for a key; RUN_TIMEOUT=SECONDS bounds the run (default:
# none on a terminal, 120 otherwise; 0: none).  RUN_LOG=FILE keeps the serial line in FILE (for
# tools/memory-picture.py --log FILE).  RUN_VARS=FILE: the UEFI firmware's variables are a copy of
# FILE (/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd: Secure Boot on).  RUN_EL=1|2: the exception
# level QEMU enters the image at, where the machine has the choice (the virt machines).
set -euo pipefail
machine=${1:-raspi3b}
top=$(cd "$(dirname "$0")/.." && pwd)
image=${2:-}
machines="$top/scripts/qemu_machines.py"
# The example image made for the machine (its manifest suits that machine's RAM and UART).
default_image=$(python3 "$machines" --example "$machine" 2>&1) || { echo "run: $default_image" >&2; exit 2; }
example=
[ -n "$image" ] || { image="$top/build/example/$default_image"; example=--example; }
[ -f "$image" ] || { echo "run: no image file '$image' (make runs in the repository's top, so a relative RUN_IMAGE is taken from there)" >&2; exit 2; }
echo "run: booting $image on $machine (quit with Ctrl-A X)" >&2
tmp=$(mktemp -d)
log=${RUN_LOG:-$tmp/serial.log}
trap 'rm -rf "$tmp"' EXIT
# QEMU's command line from the machine table (a UEFI machine's disk is made in $tmp), with the
# table's cores (the four of a Raspberry Pi on every machine: QEMU's virt board has one unless
# told), so that a kernel can start the others on each, and RUN_EL's exception level.
python3 "$machines" --folder "$tmp" --console mon:stdio ${RUN_VARS:+--variables "$RUN_VARS"} \
  ${RUN_EL:+--el "$RUN_EL"} --cores "$machine" "$image" >"$tmp/command" 2>"$tmp/error" \
  || { echo "run: RUN_EL=$RUN_EL: $(tail -1 "$tmp/error")" >&2; exit 2; }
mapfile -d '' -t command <"$tmp/command"
# A machine modelled only by set-up's QEMU 10 (raspi4b): fetched on its first run.
[ "${command[0]}" != "$top/scripts/qemu10.sh" ] || "$top/scripts/setup-boards.sh" qemu10
boot() { "${command[@]}"; }

# The serial line is shown live and kept by the watcher, which says how the boot ended; QEMU
# keeps this terminal as its input.  When the watcher ends first (the loader's key prompt, the
# time limit), QEMU is stopped.
if [ -t 0 ]; then timeout=${RUN_TIMEOUT:-0}; else timeout=${RUN_TIMEOUT:-120}; fi
mkfifo "$tmp/serial"
boot <&0 >"$tmp/serial" 2>&1 &
qemu_job=$!
status=0
python3 "$top/scripts/watch-boot.py" --log "$log" --timeout "$timeout" --machine "$machine" $example \
  ${RUN_WAIT:+--wait-at-prompt} <"$tmp/serial" || status=$?
pkill -TERM -P "$qemu_job" 2>/dev/null || true
wait "$qemu_job" 2>/dev/null || true
exit $status
