#!/usr/bin/env python3
"""Writes an SD card image that boots one loader image on a Raspberry Pi 3, 4 or 5 and under
UEFI firmware or U-Boot.

    sdcard.py --image IMAGE.efi --firmware DIR --dtb DIR --bootimage PATH -o sdcard.img

The card: an MBR with one FAT32 partition (type 0x0c) from 4 MiB on, of a power-of-two size
(QEMU takes no other for an SD card); on it the Raspberry Pi 3's and 4's boot firmware with its
copyright file (Debian's raspi-firmware, unpacked by scripts/setup-boards.sh into DIR), the
boards' device trees, a config.txt with a section for each board, and the image under the names
each previous stage loads: kernel8.img (Pi 3 and 4), kernel_2712.img (Pi 5) and
EFI/BOOT/BOOTAA64.EFI (UEFI firmware, U-Boot's removable-media boot).

The same inputs give the same bytes: the volume serial and the disk signature are digests of
what is on the card, every date is SOURCE_DATE_EPOCH or else the image's own creation date (the
time it was built), in UTC, and nothing of the host or the user is written.

An image the card cannot carry is refused with the reason, and no card is written: one the
loader would refuse (`bootimage verify`, the loader's own reading of an image), one without the
arm64 image header the Raspberry Pi firmware and U-Boot's booti read, or one too large for the
RAM a Raspberry Pi 3's firmware loads it into.
"""
import argparse
import calendar
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

# The boards of the card: config.txt's section, the kernel file its firmware loads, the
# upstream device tree of Debian's kernel packages it names.  The Pi 5's firmware would refuse
# a card without a tree it thinks compatible (os_check): the card names its tree itself.
BOARDS = [
    ("pi3", "kernel8.img", "bcm2837-rpi-3-b.dtb", []),
    ("pi4", "kernel8.img", "bcm2711-rpi-4-b.dtb", []),
    ("pi5", "kernel_2712.img", "bcm2712-rpi-5-b.dtb", ["os_check=0"]),
]
# Debian's raspi-firmware: the Pi 3's second stage and its firmware, the Pi 4's firmware.
FIRMWARE = ["bootcode.bin", "start.elf", "fixup.dat", "start4.elf", "fixup4.dat"]
FIRMWARE_COPYRIGHT = "raspi-firmware.copyright"
UEFI_PATH = "EFI/BOOT/BOOTAA64.EFI"
LABEL = "WZBOOT"

PARTITION_START = 8192          # sectors before the partition: 4 MiB, an erase block's multiple
SECTOR = 512
SMALLEST_CARD = 64 << 20        # FAT32 needs 65525 clusters: 64 MiB at one sector a cluster
LARGEST_CARD = 2 << 30
# The Raspberry Pi 3's firmware loads the kernel file at the arm64 header's text_offset into
# the RAM below its VideoCore's share of the 1 GiB (0x3c000000 with the default share).
PI3_ARM_RAM_END = 0x3C000000
ARM64_MAGIC_AT, ARM64_MAGIC = 0x38, b"ARM\x64"


class Refused(Exception):
    """The image cannot go on a card; the text says why."""


def config_txt():
    lines = ["# One card for the Raspberry Pi 3, 4 and 5: 64-bit entry, the serial console on",
             "# GPIO 14/15 (the Pi 5: its debug UART connector), the loader image as the kernel,",
             "# the board's upstream device tree.  UEFI firmware and U-Boot start",
             "# %s instead." % UEFI_PATH, ""]
    for section, kernel, tree, extra in BOARDS:
        lines += ["[%s]" % section, "arm_64bit=1", "enable_uart=1", "kernel=" + kernel,
                  "device_tree=" + tree] + extra + [""]
    return ("\n".join(lines + ["[all]", ""])).encode()


def check_image(image, bootimage):
    """Refuses what the card cannot carry; returns the image's attributes (bootimage inspect)."""
    if not os.path.isfile(image):
        raise Refused("%s: no such file" % image)
    # Every reason, the board firmware's (what it reads of the header) and the loader's: verify
    # names a changed header too, but not what it means for the card.
    reasons = []
    verify = subprocess.run([bootimage, "verify", image], capture_output=True, text=True,
                            timeout=300)
    if verify.returncode != 0:
        reasons.append("%s: the loader would refuse this image:\n%s"
                       % (image, (verify.stdout + verify.stderr).rstrip()))
    with open(image, "rb") as f:
        head = f.read(0x40)
    if head[ARM64_MAGIC_AT:ARM64_MAGIC_AT + 4] != ARM64_MAGIC:
        reasons.append("%s: no arm64 image header (magic \"ARM\\x64\" at 0x38), which the "
                       "Raspberry Pi firmware and U-Boot's booti read to place the image" % image)
    elif len(head) == 0x40:
        text_offset, image_size = struct.unpack_from("<QQ", head, 8)
        end = text_offset + max(image_size, os.path.getsize(image))
        if end > PI3_ARM_RAM_END:
            reasons.append("%s: loaded at 0x%x it would end at 0x%x, beyond the 0x%x bytes of RAM a "
                           "Raspberry Pi 3's firmware loads the kernel file into"
                           % (image, text_offset, end, PI3_ARM_RAM_END))
    if reasons:
        raise Refused("\n".join(reasons))
    info = subprocess.run([bootimage, "inspect", "--json", image], capture_output=True,
                          text=True, check=True, timeout=300)
    return json.loads(info.stdout).get("attributes", {})


def card_date(attributes):
    """Seconds since 1970 for every date on the card: SOURCE_DATE_EPOCH, else the image's
    creation date ("YYYY-MM-DD HH:MM:SS ZONE +HHMM"), not before 1980 (FAT's first year)."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None:
        if not epoch.isdigit():
            raise Refused("SOURCE_DATE_EPOCH: '%s' is not a number of seconds" % epoch)
        seconds = int(epoch)
    else:
        m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) \S+ ([+-])(\d\d)(\d\d)",
                         attributes.get("wzi:creation-date", ""))
        if not m:
            raise Refused("the image has no creation date (wzi:creation-date) to date the card "
                          "with: set SOURCE_DATE_EPOCH")
        local = calendar.timegm(tuple(int(x) for x in m.groups()[:6]))
        offset = (int(m.group(8)) * 3600 + int(m.group(9)) * 60) * (1 if m.group(7) == "+" else -1)
        seconds = local - offset
    return max(seconds, calendar.timegm((1980, 1, 1, 0, 0, 0)))


def card_size(payload):
    """The smallest power of two from 64 MiB on holding payload bytes with room to spare."""
    size = SMALLEST_CARD
    while size < payload * 5 // 4 + (8 << 20) + PARTITION_START * SECTOR:
        size *= 2
    if size > LARGEST_CARD:
        raise Refused("%d bytes of files need a card larger than %d MiB" % (payload, LARGEST_CARD >> 20))
    return size


def write_fat_card(path, files, size, fat32, serial, start=PARTITION_START, label=None, date=None):
    """An image of size bytes: an MBR with one partition from sector start to the end (type 0x0c
    FAT32 or 0x0e FAT16, LBA), formatted with mtools and holding files (path on the card ->
    bytes), written in sorted order.  serial is the 32-bit volume serial (also the disk
    signature); date, when given, is every entry's date (seconds since 1970)."""
    sectors = size // SECTOR - start
    mbr = bytearray(SECTOR)
    struct.pack_into("<I", mbr, 440, serial)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", 0x0C if fat32 else 0x0E,
                               b"\xfe\xff\xff", start, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(mbr)
        f.truncate(size)
    env = dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1")
    env.pop("MTOOLSRC", None)
    if date is not None:
        env["SOURCE_DATE_EPOCH"] = str(date)

    def mtool(*args):
        subprocess.run(list(args), check=True, capture_output=True, env=env, timeout=300)

    fat = "%s@@%d" % (path, start * SECTOR)
    mtool("mformat", "-i", fat, "-h", "64", "-s", "32", "-H", str(start), "-T", str(sectors),
          "-N", "%08x" % serial, *(["-F"] if fat32 else []), *(["-v", label] if label else []), "::")
    made = set()
    with tempfile.TemporaryDirectory(prefix="card-") as d:
        for n, name in enumerate(sorted(files)):
            parts = name.split("/")
            for i in range(1, len(parts)):
                folder = "::/" + "/".join(parts[:i])
                if folder not in made:
                    mtool("mmd", "-i", fat, folder)
                    made.add(folder)
            source = os.path.join(d, str(n))
            with open(source, "wb") as f:
                f.write(files[name])
            mtool("mcopy", "-i", fat, source, "::/" + name)


def card_files(image, firmware, dtb):
    """What goes on the card, by its path there."""
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError as e:
            raise Refused("%s: %s (scripts/setup-boards.sh dtb firmware fetches the boards' "
                          "parts)" % (path, e.strerror))

    loader = read(image)
    files = {"config.txt": config_txt(), UEFI_PATH: loader,
             FIRMWARE_COPYRIGHT: read(os.path.join(firmware, "copyright"))}
    for name in FIRMWARE:
        files[name] = read(os.path.join(firmware, name))
    for _, kernel, tree, _ in BOARDS:
        files[kernel] = loader
        files[tree] = read(os.path.join(dtb, tree))
    return files


def main():
    p = argparse.ArgumentParser(description="SD card image for the Raspberry Pi 3, 4 and 5")
    p.add_argument("--image", required=True, help="the loader image to boot")
    p.add_argument("--firmware", required=True, help="raspi-firmware's files (build/firmware)")
    p.add_argument("--dtb", required=True, help="the boards' device trees (build/dtb)")
    p.add_argument("--bootimage", required=True, help="the image tool (build/host/bootimage)")
    p.add_argument("-o", "--output", required=True)
    a = p.parse_args()
    try:
        attributes = check_image(a.image, a.bootimage)
        files = card_files(a.image, a.firmware, a.dtb)
        size = card_size(sum(len(v) for v in files.values()))
        digest = hashlib.sha256()
        for name in sorted(files):
            digest.update(name.encode() + b"\0" + hashlib.sha256(files[name]).digest())
        serial = int.from_bytes(digest.digest()[:4], "little")
        date = card_date(attributes)
    except Refused as e:
        sys.exit("sdcard: %s\nsdcard: no card written" % e)
    partial = a.output + ".partial"
    write_fat_card(partial, files, size, fat32=True, serial=serial, label=LABEL, date=date)
    os.replace(partial, a.output)
    print("  SDCARD  %s: %d MiB, %s on a Raspberry Pi 3, 4 and 5 and as %s, dated %s UTC"
          % (a.output, size >> 20, os.path.basename(a.image), UEFI_PATH,
             time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(date))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
