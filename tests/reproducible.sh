#!/usr/bin/env bash
# Builds the loader, the example system, the kit's template and a bench image twice, in two
# folders of different names and depths, with the same SOURCE_DATE_EPOCH, and compares every
# image byte for byte: an image must not depend on where or when it was built.  The images are
# packed by this tree's bootimage in each folder (what varies with the folder is the compiled
# input, not the packer).  usage: tests/reproducible.sh BUILD
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
bootimage=$build/host/bootimage
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=0

# One copy of the tree (tracked and new files) with the set-up's unpacked libraries, built.
build_in() {
  local dir=$1
  mkdir -p "$dir/build"
  (cd "$top" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf - 2>/dev/null) \
    | tar -xf - -C "$dir"
  ln -s "$build/sysroot-arm64" "$dir/build/sysroot-arm64"
  local b=$dir/build
  make -C "$dir" --no-print-directory -j"$(nproc)" target "$b/example/kernel.elf" \
    "$b/example/kernel-hyp.elf" "$b/example/tessel.elf" "$b/example/roottask.elf" \
    "$b/example/data-4k.bin" "$b/kit/template/kernel.elf" >"$dir.log" 2>&1 \
    || { cat "$dir.log"; exit 1; }
  local m
  for m in "$dir"/example/*.manifest; do
    cp "$m" "$b/example/"
    "$bootimage" build "$b/example/$(basename "$m")" -o "$b/example/$(basename "$m" .manifest).efi" \
      --stub "$b/bootstrap.efi" >/dev/null
  done
  for m in "$dir"/kit/template/*.manifest; do
    cp "$m" "$b/kit/template/"
    "$bootimage" build "$b/kit/template/$(basename "$m")" \
      -o "$b/kit/template/$(basename "$m" .manifest).efi" --stub "$b/bootstrap.efi" >/dev/null
  done
  # The bench's 1 MiB image, its data written as the bench writes it.
  mkdir -p "$b/bench"
  cp "$b"/example/{kernel,tessel,roottask}.elf "$b/bench/"
  python3 -c "import random,sys; open(sys.argv[1],'wb').write(random.Random(1).randbytes(1 << 20))" \
    "$b/bench/data-1M.bin"
  cp "$dir/bench/boot-1M.manifest" "$b/bench/"
  "$bootimage" build "$b/bench/boot-1M.manifest" -o "$b/bench/boot-1M.efi" \
    --stub "$b/bootstrap.efi" >/dev/null
}

build_in "$work/a" &
first=$!
build_in "$work/second/folder" &
second=$!
wait $first
wait $second

failed=0 compared=0
for f in "$work"/a/build/example/*.efi "$work"/a/build/kit/template/*.efi \
         "$work"/a/build/bench/boot-1M.efi "$work"/a/build/bootstrap.efi; do
  other=$work/second/folder/build/${f#"$work"/a/build/}
  compared=$((compared + 1))
  if ! cmp -s "$f" "$other"; then
    echo "FAIL reproducible: ${f#"$work"/a/build/} differs between two folders"
    failed=1
  fi
done
[ "$compared" -ge 8 ] || { echo "FAIL reproducible: only $compared images built"; exit 1; }
[ "$failed" = 0 ] && echo "PASS reproducible: $compared images the same when built in two folders"
exit $failed
