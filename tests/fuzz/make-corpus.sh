#!/usr/bin/env bash
# Seed corpora for the fuzz targets, made from the project's own fixtures:
#   dt/          the device-tree fixtures (tests/fixtures/dts, compiled by the build), and a tree
#                whose memory node lies below 300 nested buses (made here with dtc)
#   elf/         the ELF fixtures and the example system's binaries
#   manifest/    the example manifests and tests/fuzz/seeds/*.manifest
#   image/       boot images built by bootimage from those manifests, on the small stand-in stub
#                (the real loader's 200 KB would make every run slow), and one of them signed
#   boot_image/  the appended area of each of those images (what the loader's module store reads)
#   cmdline/     tests/fuzz/seeds/*.cmdline
#   cert_table/  the certificate table of the signed image
#   lz4/         each compressed module of those images: its RAM size (4 bytes, little-endian)
#                and its stored bytes
# usage: make-corpus.sh OUT FIXTURE_DIR BOOTIMAGE EXAMPLE_DIR WRITE_STUB
# Images are built only when the example binaries in EXAMPLE_DIR exist; WRITE_STUB is the fuzz
# build's program that writes the stand-in stub.
set -euo pipefail
out=$1 fixtures=$2 bootimage=$3 example=$4 write_stub=$5
src=$(cd "$(dirname "$0")/../.." && pwd)
seeds=$src/tests/fuzz/seeds

rm -rf "$out"
mkdir -p "$out"/{dt,elf,manifest,image,boot_image,cmdline,cert_table,lz4}
cp "$fixtures"/*.dtb "$out/dt/"
{
  echo '/dts-v1/;'
  echo '/ { #address-cells = <1>; #size-cells = <1>;'
  for _ in $(seq 300); do
    echo 'bus { #address-cells = <1>; #size-cells = <1>; ranges = <0 0 0x80000000>;'
  done
  echo 'memory@1000 { device_type = "memory"; reg = <0x1000 0x1000>; };'
  for _ in $(seq 300); do echo '};'; done
  echo '};'
} | dtc -q -I dts -O dtb -o "$out/dt/deep-buses.dtb" -
for f in "$fixtures"/*.elf; do cp "$f" "$out/elf/fixture-$(basename "$f")"; done
cp "$src"/example/*.manifest "$seeds"/*.manifest "$out/manifest/"
cp "$seeds"/*.cmdline "$out/cmdline/"

if [ ! -f "$example/kernel.elf" ]; then
  echo "make-corpus: no example binaries; image seeds left out" >&2
  exit 0
fi
for f in "$example"/*.elf; do cp "$f" "$out/elf/example-$(basename "$f")"; done

# The manifests name their files relative to their own folder: build them where the example
# binaries, the example data and the fixtures lie side by side.
work=$out/.work
mkdir -p "$work"
cp "$example"/*.elf "$example"/*.bin "$example"/*.txt "$work/" 2>/dev/null || true
cp "$fixtures/kernel.elf" "$work/fixture-kernel.elf"
cp "$fixtures/tessel.elf" "$work/fixture-tessel.elf"
"$write_stub" "$work/stub.efi"
# Seeds may carry files that are no kernel at all (tiny.manifest): the kernel checks are left out.
build() {  # MANIFEST STUB IMAGE
  SOURCE_DATE_EPOCH=0 "$bootimage" build "$1" -o "$3" --stub "$2" --no-check >/dev/null
}
for manifest in "$src"/example/*.manifest "$seeds"/*.manifest; do
  name=$(basename "$manifest" .manifest)
  cp "$manifest" "$work/$name.manifest"
  build "$work/$name.manifest" "$work/stub.efi" "$out/image/$name.efi"
  start=$("$bootimage" inspect "$out/image/$name.efi" --json |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["image_info"]["appended_start"])')
  tail -c +$((start + 1)) "$out/image/$name.efi" > "$out/boot_image/$name.bin"
  "$bootimage" inspect "$out/image/$name.efi" --json | python3 -c '
import json, struct, sys
image, out = sys.argv[1], sys.argv[2]
with open(image, "rb") as f:
    data = f.read()
for r in json.load(sys.stdin)["records"]:
    if r["compressed"]:
        with open("%s-%d.bin" % (out, r["index"]), "wb") as f:
            f.write(struct.pack("<I", r["ram_size"]) + data[r["offset"]:r["offset"] + r["size"]])
' "$out/image/$name.efi" "$out/lz4/$name"
done
# One signed image, so that the signature's readers start from a sound certificate table: signed
# with Debian's snakeoil test key (qemu-efi-aarch64) when it is there.
snakeoil=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil
if [ -f $snakeoil.key ]; then
  SOURCE_DATE_EPOCH=0 "$bootimage" sign "$out/image/tiny.efi" -o "$out/image/tiny-signed.efi" \
    --key $snakeoil.key --cert $snakeoil.pem --pass pass:snakeoil >/dev/null
  table=$("$bootimage" inspect "$out/image/tiny-signed.efi" --json |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["signature"]["offset"])')
  tail -c +$((table + 1)) "$out/image/tiny-signed.efi" > "$out/cert_table/tiny-signed.bin"
fi
rm -rf "$work"
