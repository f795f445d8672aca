#!/usr/bin/env bash
# Installs what the build, the tests and QEMU need on Debian 12, and unpacks the arm64 builds of
# gnu-efi, libfdt and liblz4 into build/sysroot-arm64.  Debian's arm64 libfdt-dev and liblz4-dev
# conflict with the amd64 ones (the host tests and the image builder link those), so the arm64
# packages are downloaded and unpacked rather than installed.  The screen console's font
# (Terminus 8x16 in PSF form, from console-setup-linux) goes into build/font with its licence
# (from keyboard-configuration, where Debian keeps the copyrights of console-setup's fonts).
# Quick and silent when everything is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sysroot="$top/build/sysroot-arm64"
font_dir="$top/build/font"

host_packages=(g++ cmake make googletest libgtest-dev g++-aarch64-linux-gnu device-tree-compiler
  libfdt-dev gnu-efi qemu-system-arm qemu-efi-aarch64 mtools nlohmann-json3-dev libssl-dev
  liblz4-dev clang-14 libclang-rt-14-dev llvm-14 python3 gdb-multiarch openssl sbsigntool osslsigncode)
target_packages=(gnu-efi:arm64 libfdt-dev:arm64 libfdt1:arm64 liblz4-dev:arm64)
# A sysroot unpacked before liblz4 joined the list is unpacked again.
[ -f "$sysroot/usr/lib/aarch64-linux-gnu/liblz4.a" ] || rm -f "$sysroot/.done"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup: adding the arm64 architecture to dpkg"
  as_root dpkg --add-architecture arm64
  updated=no
else
  updated=yes
fi
if [ ${#missing[@]} -gt 0 ] || [ "$updated" = no ] || [ ! -f "$sysroot/.done" ] \
    || [ ! -f "$font_dir/.done" ]; then
  echo "setup: updating the package lists"
  as_root apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
if [ ! -f "$sysroot/.done" ]; then
  echo "setup: unpacking ${target_packages[*]} into $sysroot"
  debs="$top/build/debs"
  rm -rf "$debs" "$sysroot"
  mkdir -p "$debs" "$sysroot"
  (cd "$debs" && chmod 777 . && apt-get download -q "${target_packages[@]}")
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$sysroot"; done
  rm -rf "$debs"
  test -f "$sysroot/usr/lib/libefi.a" && test -f "$sysroot/usr/lib/aarch64-linux-gnu/libfdt.a" \
    && test -f "$sysroot/usr/lib/aarch64-linux-gnu/liblz4.a"
  touch "$sysroot/.done"
fi
if [ ! -f "$font_dir/.done" ]; then
  echo "setup: unpacking the console font into $font_dir"
  debs="$top/build/font-debs"
  rm -rf "$debs" "$font_dir"
  mkdir -p "$debs" "$font_dir"
  (cd "$debs" && chmod 777 . && apt-get download -q console-setup-linux keyboard-configuration)
  unpacked="$debs/x"
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$unpacked"; done
  cp "$unpacked/usr/share/consolefonts/Lat15-Terminus16.psf.gz" "$font_dir/"
  zcat "$unpacked/usr/share/doc/keyboard-configuration/copyright.fonts.gz" > "$font_dir/copyright.fonts"
  grep -q "Terminus Font is licensed under the SIL Open Font License" "$font_dir/copyright.fonts"
  rm -rf "$debs"
  touch "$font_dir/.done"
fi
