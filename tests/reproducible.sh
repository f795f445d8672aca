#!/usr/bin/env bash
# Builds the loader, the example system, the kit's template, a bench image and the example's SD
# card twice, in two clones of this tree's commit (its uncommitted changes laid over them) and compares byte for
# byte every image, the kernels and programs, the kit's kernel and the loader's ELF files with
# their debug information: what is built must not depend on where, when or by whom.  The two
# builds differ in the folder (name and depth), the time zone, the umask, the start time (two
# seconds apart), the user and the host name; neither has SOURCE_DATE_EPOCH.
#
# The second build runs as another user on another host name: as root, in a host-name namespace
# and a user namespace where it is "nobody" (what getpwuid and gethostname answer there); as
# another user, in a user namespace where it is "root"; where no namespace can be made, only the
# variables USER, LOGNAME and HOSTNAME differ (the script says which).  The images are packed by
# this tree's bootimage (what varies with the folder is the compiled input, not the packer), run
# in each build's own setting.  usage: tests/reproducible.sh BUILD
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
bootimage=$build/host/bootimage
unset SOURCE_DATE_EPOCH MAKEFLAGS MAKELEVEL MFLAGS

# ---- One build, in the clone at $2 (called back by the script itself, in the build's setting).
if [ "${2:-}" = --build-in ]; then
  dir=$3 b=$3/build
  make -C "$dir" --no-print-directory -j"$(nproc)" target "$b/example/kernel.elf" \
    "$b/example/kernel-hyp.elf" "$b/example/tessel.elf" "$b/example/roottask.elf" \
    "$b/example/data-4k.bin" "$b/kit/template/kernel.elf"
  for m in "$dir"/example/*.manifest "$dir"/kit/template/*.manifest; do
    out=$b/${m#"$dir"/}
    mkdir -p "$(dirname "$out")"
    cp "$m" "$out"
    "$bootimage" build "$out" -o "${out%.manifest}.efi" --stub "$b/bootstrap.efi" >/dev/null
  done
  # The bench's 1 MiB image, its data written as the bench writes it.
  mkdir -p "$b/bench"
  cp "$b"/example/{kernel,tessel,roottask}.elf "$b/bench/"
  python3 -c "import random,sys; open(sys.argv[1],'wb').write(random.Random(1).randbytes(1 << 20))" \
    "$b/bench/data-1M.bin"
  cp "$dir/bench/boot-1M.manifest" "$b/bench/"
  "$bootimage" build "$b/bench/boot-1M.manifest" -o "$b/bench/boot-1M.efi" --stub "$b/bootstrap.efi" >/dev/null
  # The SD card of the example image, with the boards' parts set-up fetched.
  python3 "$dir/tools/sdcard.py" --image "$b/example/example.efi" --firmware "$build/firmware" \
    --dtb "$build/dtb" --bootimage "$bootimage" -o "$b/sdcard.img" >/dev/null
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the second build's user must reach it

# A clone at this tree's commit with the working tree's changes, new files and deletions.
clone() {
  local dir=$1
  mkdir -p "$(dirname "$dir")"
  git clone -q "$top" "$dir"
  git -C "$dir" checkout -q --detach "$(git -C "$top" rev-parse HEAD)"
  (cd "$top" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf - 2>/dev/null) | tar -xf - -C "$dir"
  (cd "$top" && git ls-files -d -z) | (cd "$dir" && xargs -0 -r rm -f)
  mkdir -p "$dir/build"
  ln -s "$build/sysroot-arm64" "$dir/build/sysroot-arm64"
  ln -s "$build/font" "$dir/build/font"
  chmod -R a+rwX "$dir"
}

# How this machine lets the second build run as another user on another host name.
if [ "$(id -u)" = 0 ] && unshare -u true 2>/dev/null \
    && unshare --map-user=65534 --map-group=65534 true 2>/dev/null; then
  other_user="nobody on host other-host (user and host-name namespaces)"
  as_other_user() { unshare -u sh -c 'hostname other-host && exec unshare --map-user=65534 --map-group=65534 "$@"' sh "$@"; }
elif [ "$(id -u)" != 0 ] && unshare -r -u true 2>/dev/null; then
  other_user="root on host other-host (user and host-name namespaces)"
  as_other_user() { unshare -r -u sh -c 'hostname other-host && exec "$@"' sh "$@"; }
else
  other_user="only USER, LOGNAME and HOSTNAME changed (no namespace could be made)"
  as_other_user() { "$@"; }
fi

clone "$work/a"
clone "$work/second/folder/deeper"
( umask 022; export TZ=UTC USER=alice LOGNAME=alice HOSTNAME=host-a
  "$0" "$build" --build-in "$work/a" ) >"$work/a.log" 2>&1 &
first=$!
sleep 2
( umask 077; export TZ=Pacific/Kiritimati USER=bob LOGNAME=bob HOSTNAME=host-b
  as_other_user "$0" "$build" --build-in "$work/second/folder/deeper" ) >"$work/b.log" 2>&1 &
second=$!
status=0
wait $first || { cat "$work/a.log"; status=1; }
wait $second || { cat "$work/b.log"; status=1; }
[ $status = 0 ] || { echo "FAIL reproducible: a build failed"; exit 1; }

a=$work/a/build
b=$work/second/folder/deeper/build
failed=0 compared=0
images=()
for m in "$top"/example/*.manifest "$top"/kit/template/*.manifest; do
  rel=${m#"$top"/}
  images+=("${rel%.manifest}.efi")
done
for f in bootstrap.efi target/bootstrap.pre.elf target/bootstrap.elf \
         example/{kernel,kernel-hyp,tessel,roottask}.elf kit/template/kernel.elf "${images[@]}" \
         bench/boot-1M.efi sdcard.img; do
  compared=$((compared + 1))
  if [ ! -f "$a/$f" ] || [ ! -f "$b/$f" ]; then
    echo "FAIL reproducible: $f was not built in both clones"
    failed=1
  elif ! cmp -s "$a/$f" "$b/$f"; then
    echo "FAIL reproducible: $f differs between the two builds"
    failed=1
  fi
done
if [ "$failed" = 0 ]; then
  echo "PASS reproducible: $compared files the same from two clones (other folder, time zone, umask, start time; second user: $other_user)"
fi
exit $failed
