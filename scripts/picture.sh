#!/usr/bin/env bash
# `make picture [RUN_IMAGE=IMAGE] [MACHINE=...]`: boots an image in QEMU (scripts/run-qemu.sh) and
# draws its memory with tools/memory-picture.py, from the boot's serial line (the modules named by
# their file names from the image) and from the image alone (its linked places).
#   picture.sh raspi3b            the example on QEMU's Raspberry Pi 3: docs/example-memory.svg
#                                 (docs/kernel.md shows it) and build/example/memory-image.svg
#   picture.sh MACHINE [IMAGE]    IMAGE (default: the machine's example image) on MACHINE:
#                                 build/picture/NAME-MACHINE.svg, NAME-MACHINE.log (the serial
#                                 line) and NAME-image.svg, NAME the image's file name without
#                                 .efi
# A boot of one's own image that stops (the loader's key prompt, a "region overlap") is drawn as
# far as it went; the run's last line says how it ended.  A relative IMAGE is taken from the repository's top, where
# make runs.
set -euo pipefail
machine=${1:-raspi3b}
image=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
strict=
if [ -z "$image" ] && [ "$machine" = raspi3b ]; then
  strict=1   # the documents' picture: of a boot that went as it should
  log=$build/example/boot-raspi3b.log
  boot_svg=$top/docs/example-memory.svg
  image=$build/example/bootstrap.efi
  image_svg=$build/example/memory-image.svg
else
  [ -n "$image" ] || image=$build/example/$(python3 "$top/scripts/qemu_machines.py" --example "$machine")
  [ -f "$image" ] || { echo "picture: no image file '$image' (make runs in the repository's top, so a relative RUN_IMAGE is taken from there)" >&2; exit 2; }
  name=$(basename "$image" .efi)
  mkdir -p "$build/picture"
  log=$build/picture/$name-$machine.log
  boot_svg=$build/picture/$name-$machine.svg
  image_svg=$build/picture/$name-image.svg
fi
# The documents' picture boots the example as make run does, which holds it to the example
# kernel's checks.
if [ -n "$strict" ]; then
  RUN_LOG=$log "$top/scripts/run-qemu.sh" raspi3b </dev/null >/dev/null
else
  RUN_LOG=$log "$top/scripts/run-qemu.sh" "$machine" "$image" </dev/null >/dev/null || true
fi
python3 "$top/tools/memory-picture.py" --log "$log" --image "$image" -o "$boot_svg"
python3 "$top/tools/memory-picture.py" --image "$image" -o "$image_svg"
echo "  PICTURE $boot_svg $image_svg"
