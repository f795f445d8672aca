#!/usr/bin/env bash
# Boots an image in QEMU with the serial line on this terminal.  MACHINE: raspi3b (raw entry,
# mini UART), raspi4b (the same on QEMU 10's Raspberry Pi 4 model, from set-up), virt-uefi
# (AAVMF firmware, image as EFI/BOOT/BOOTAA64.EFI), virt-a76 (raw entry at EL2 on a Cortex-A76:
# the Raspberry Pi 5 path).  IMAGE (default: the machine's example image) is any boot image.
# The run ends when QEMU does (the kernel reset the machine, or Ctrl-A X), or when the loader
# stops at its key prompt, and one line says how it ended.  The example image must bring the
# example kernel's report that all its checks passed; another image must start its kernel.
# RUN_WAIT=1 keeps the prompt waiting for a key; RUN_TIMEOUT=SECONDS bounds the run (default:
# none on a terminal, 120 otherwise; 0: none).
set -euo pipefail
machine=${1:-raspi3b}
top=$(cd "$(dirname "$0")/.." && pwd)
image=${2:-}
# The example image made for the machine (its manifest suits that machine's RAM and UART).
case "$machine" in
  raspi3b) default_image=bootstrap.efi ;;
  *) default_image=$machine.efi ;;
esac
example=
[ -n "$image" ] || { image="$top/build/example/$default_image"; example=--example; }
echo "run: booting $image on $machine (quit with Ctrl-A X)" >&2
log=$(mktemp)
tmp=$(mktemp -d)
trap 'rm -rf "$log" "$tmp"' EXIT

boot() {
case "$machine" in
  raspi3b)
    qemu-system-aarch64 -M raspi3b -kernel "$image" \
      -serial null -serial mon:stdio -display none -no-reboot ;;
  raspi4b)
    "$top/scripts/qemu10.sh" -M raspi4b -kernel "$image" \
      -serial null -serial mon:stdio -display none -no-reboot ;;
  virt-a76)
    qemu-system-aarch64 -M virt,virtualization=on,memory-backend=m0 -cpu cortex-a76 -m 66G \
      -object memory-backend-ram,id=m0,size=66G,reserve=off -kernel "$image" \
      -serial mon:stdio -display none -no-reboot ;;
  virt-uefi)
    dir=$tmp
    truncate -s 64M "$dir/fat.img"; mformat -i "$dir/fat.img" -F ::
    mmd -i "$dir/fat.img" ::/EFI ::/EFI/BOOT; mcopy -i "$dir/fat.img" "$image" ::/EFI/BOOT/BOOTAA64.EFI
    cp /usr/share/AAVMF/AAVMF_VARS.fd "$dir/vars.fd"
    qemu-system-aarch64 -M virt -cpu cortex-a72 -m 4G \
      -drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF_CODE.fd \
      -drive if=pflash,format=raw,file="$dir/vars.fd" \
      -drive if=none,format=raw,file="$dir/fat.img",id=d0 -device virtio-blk-device,drive=d0 \
      -serial mon:stdio -display none -no-reboot ;;
  *) echo "run: unknown MACHINE '$machine' (raspi3b, raspi4b, virt-uefi, virt-a76)" >&2; exit 2 ;;
esac
}

# The serial line is shown live and kept by the watcher, which says how the boot ended; QEMU
# keeps this terminal as its input.  When the watcher ends first (the loader's key prompt, the
# time limit), QEMU is stopped.
if [ -t 0 ]; then timeout=${RUN_TIMEOUT:-0}; else timeout=${RUN_TIMEOUT:-120}; fi
mkfifo "$tmp/serial"
boot <&0 >"$tmp/serial" 2>&1 &
qemu_job=$!
status=0
python3 "$top/scripts/watch-boot.py" --log "$log" --timeout "$timeout" $example \
  ${RUN_WAIT:+--wait-at-prompt} <"$tmp/serial" || status=$?
pkill -TERM -P "$qemu_job" 2>/dev/null || true
wait "$qemu_job" 2>/dev/null || true
exit $status
