#!/usr/bin/env bash
# Fetches, without installing anything and without root, what the board tests run on:
#   build/qemu10/      Debian 13's qemu-system-arm and its dependency closure (QEMU 10, which has
#                      -M raspi4b), unpacked; scripts/qemu10.sh runs it
#   build/uboot/12/    Debian 12's u-boot-rpi (U-Boot 2023.01): rpi_3, rpi_4, rpi_arm64
#   build/uboot/13/    Debian 13's u-boot-rpi (U-Boot 2025.01)
#   build/dtb/         the Raspberry Pi device trees of Debian's arm64 kernels: Debian 12's for
#                      the Pi 3 and 4, Debian 13's for the Pi 5
#   build/firmware/    Debian 12's raspi-firmware (component non-free-firmware): the Raspberry
#                      Pi 3's and 4's boot firmware for the SD card, and its copyright file
#   build/linux/       the bench's real contents (asked for by name only): Debian 12's arm64
#                      kernel package, the one the Pi 3 and 4 trees come from, unpacked: its
#                      Image (its vmlinuz, an uncompressed Image with the EFI stub) and its
#                      modules' folder
# Each comes from a private apt state under build/apt/SUITE (its own sources list naming the
# same archive the machine uses, its own lists and cache, an empty status), so the machine's own
# apt state is never touched.  Each part is done once (a .done stamp); a re-run is quick.
# Arguments name the parts wanted (qemu10, uboot, dtb, firmware, linux); none means the first four.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

qemu_root="$build/qemu10"
uboot_dir="$build/uboot"
dtb_dir="$build/dtb"
firmware_dir="$build/firmware"
linux_dir="$build/linux"

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(qemu10 uboot dtb firmware)
for p in "${parts[@]}"; do
  case "$p" in qemu10|uboot|dtb|firmware|linux) ;;
    *) echo "setup-boards: unknown part '$p' (qemu10, uboot, dtb, firmware, linux)" >&2; exit 2 ;; esac
done
wanted() { [[ " ${parts[*]} " == *" $1 "* ]]; }

# The Debian archive the machine already uses (deb822 or one-line sources), else the default.
archive() {
  local uri
  uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources \
          2>/dev/null | grep -m1 '/debian/*$' || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $0 ~ /\/debian\/? / {for (i = 2; i <= NF; i++)
      if ($i ~ /^(https?|ftp):/) {print $i; exit}}' /etc/apt/sources.list 2>/dev/null || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

# apt_in SUITE ARCHS COMMAND ARGS...: runs an apt command against the private state of SUITE.
apt_in() {
  local suite=$1 archs=$2; shift 2
  local state="$build/apt/$suite"
  "$@" -q -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts="$state/empty" \
    -o Dir::Etc::Preferences="$state/empty/none" -o Dir::Etc::PreferencesParts="$state/empty" \
    -o Dir::State="$state/state" -o Dir::State::Lists="$state/lists" \
    -o Dir::State::status=/dev/null -o Dir::Cache="$state/cache" \
    -o APT::Architecture=amd64 -o APT::Architectures="$archs" -o Acquire::Languages=none \
    -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)"
}

# prepare SUITE ARCHS: writes the private state's sources list and reads the package lists once
# (main, and non-free-firmware for the Raspberry Pi's boot firmware).
declare -A prepared
prepare() {
  local suite=$1 archs=$2 state="$build/apt/$1"
  [ -z "${prepared[$suite]:-}" ] || return 0
  mkdir -p "$state/empty" "$state/state" "$state/lists/partial" "$state/cache/archives/partial" \
    "$state/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(archive) $suite main non-free-firmware" \
    > "$state/sources.list"
  echo "setup: reading Debian's $suite package lists ($archs) into $state"
  apt_in "$suite" "$archs" apt-get update >/dev/null
  prepared[$suite]=1
}

# fetch SUITE ARCHS PACKAGE...: downloads the packages into build/apt/SUITE/debs (emptied first).
fetch() {
  local suite=$1 archs=$2; shift 2
  local debs="$build/apt/$suite/debs"
  rm -f "$debs"/*.deb
  (cd "$debs" && apt_in "$suite" "$archs" apt-get download "$@" >/dev/null)
}

# The kernel package the arm64 kernel meta-package of SUITE names.
kernel_package() {
  apt_in "$1" arm64 apt-cache depends linux-image-arm64:arm64 \
    | sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*/\1/p' | head -1
}

if wanted qemu10 && [ ! -f "$qemu_root/.done" ]; then
  prepare trixie amd64,arm64
  echo "setup: fetching Debian 13's qemu-system-arm and its dependencies into $qemu_root"
  closure=$(apt_in trixie amd64,arm64 apt-cache depends --recurse --no-recommends --no-suggests \
              --no-conflicts --no-breaks --no-replaces --no-enhances qemu-system-arm \
              | grep '^[a-z0-9]' | sed 's/:amd64$//' | sort -u)
  # shellcheck disable=SC2086  # one package name a word
  fetch trixie amd64,arm64 $closure
  rm -rf "$qemu_root"; mkdir -p "$qemu_root"
  for d in "$build/apt/trixie/debs"/*.deb; do dpkg-deb -x "$d" "$qemu_root"; done
  rm -f "$build/apt/trixie/debs"/*.deb
  test -x "$qemu_root/usr/bin/qemu-system-aarch64"
  "$top/scripts/qemu10.sh" -version | grep -q "version 10\." \
    || { echo "setup: the unpacked QEMU does not run" >&2; exit 1; }
  touch "$qemu_root/.done"
fi

if wanted uboot && [ ! -f "$uboot_dir/.done" ]; then
  rm -rf "$uboot_dir"
  for pair in 12:bookworm 13:trixie; do
    version=${pair%%:*} suite=${pair#*:}
    prepare "$suite" amd64,arm64
    echo "setup: fetching Debian $version's u-boot-rpi into $uboot_dir/$version"
    fetch "$suite" amd64,arm64 u-boot-rpi:arm64
    unpacked=$(mktemp -d)
    dpkg-deb -x "$build/apt/$suite/debs"/u-boot-rpi_*.deb "$unpacked"
    mkdir -p "$uboot_dir/$version"
    cp -r "$unpacked/usr/lib/u-boot/rpi_3" "$unpacked/usr/lib/u-boot/rpi_4" \
      "$unpacked/usr/lib/u-boot/rpi_arm64" "$uboot_dir/$version/"
    rm -rf "$unpacked"; rm -f "$build/apt/$suite/debs"/*.deb
  done
  touch "$uboot_dir/.done"
fi

if wanted dtb && [ ! -f "$dtb_dir/.done" ]; then
  rm -rf "$dtb_dir"; mkdir -p "$dtb_dir"
  # Debian 12's kernel for the Pi 3 and 4, Debian 13's for the Pi 5 (Debian 12's has no Pi 5).
  for pair in bookworm:bcm2837-rpi-3-b,bcm2711-rpi-4-b trixie:bcm2712-rpi-5-b; do
    suite=${pair%%:*} trees=${pair#*:}
    prepare "$suite" amd64,arm64
    kernel=$(kernel_package "$suite")
    [ -n "$kernel" ] || { echo "setup: no arm64 kernel package in $suite" >&2; exit 1; }
    echo "setup: fetching $kernel ($suite) for its Raspberry Pi device trees"
    fetch "$suite" amd64,arm64 "$kernel:arm64"
    unpacked=$(mktemp -d)
    patterns=()
    for t in ${trees//,/ }; do patterns+=("./usr/lib/linux-image-*/broadcom/$t.dtb"); done
    dpkg-deb --fsys-tarfile "$build/apt/$suite/debs"/*.deb \
      | tar -x -C "$unpacked" --wildcards "${patterns[@]}"
    for t in ${trees//,/ }; do
      cp "$unpacked"/usr/lib/linux-image-*/broadcom/"$t.dtb" "$dtb_dir/"
    done
    echo "$suite $kernel" >> "$dtb_dir/SOURCES"
    rm -rf "$unpacked"; rm -f "$build/apt/$suite/debs"/*.deb
  done
  touch "$dtb_dir/.done"
fi

if wanted firmware && [ ! -f "$firmware_dir/.done" ]; then
  rm -rf "$firmware_dir"; mkdir -p "$firmware_dir"
  prepare bookworm amd64,arm64
  echo "setup: fetching Debian 12's raspi-firmware into $firmware_dir"
  fetch bookworm amd64,arm64 raspi-firmware
  unpacked=$(mktemp -d)
  dpkg-deb -x "$build/apt/bookworm/debs"/raspi-firmware_*.deb "$unpacked"
  # What the Pi 3 (bootcode.bin, start.elf, fixup.dat) and the Pi 4 (start4.elf, fixup4.dat)
  # load from the card; the Pi 5 boots from its EEPROM and needs none of them.
  for f in bootcode.bin start.elf fixup.dat start4.elf fixup4.dat; do
    cp "$unpacked/usr/lib/raspi-firmware/$f" "$firmware_dir/"
  done
  cp "$unpacked/usr/share/doc/raspi-firmware/copyright" "$firmware_dir/copyright"
  dpkg-deb -f "$build/apt/bookworm/debs"/raspi-firmware_*.deb Package Version > "$firmware_dir/SOURCE"
  rm -rf "$unpacked"; rm -f "$build/apt/bookworm/debs"/*.deb
  touch "$firmware_dir/.done"
fi

if wanted linux && [ ! -f "$linux_dir/.done" ]; then
  rm -rf "$linux_dir"; mkdir -p "$linux_dir"
  prepare bookworm amd64,arm64
  kernel=$(kernel_package bookworm)
  [ -n "$kernel" ] || { echo "setup: no arm64 kernel package in bookworm" >&2; exit 1; }
  echo "setup: fetching $kernel (bookworm) for the bench's kernel Image and modules"
  fetch bookworm amd64,arm64 "$kernel:arm64"
  dpkg-deb -x "$build/apt/bookworm/debs"/*.deb "$linux_dir/unpacked"
  rm -f "$build/apt/bookworm/debs"/*.deb
  mv "$linux_dir"/unpacked/boot/vmlinuz-* "$linux_dir/Image"
  mv "$linux_dir"/unpacked/lib/modules/* "$linux_dir/modules"
  rm -rf "$linux_dir/unpacked"
  echo "bookworm $kernel" > "$linux_dir/SOURCES"
  touch "$linux_dir/.done"
fi
