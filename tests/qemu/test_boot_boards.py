"""The example system on every board path: raw entry on the Raspberry Pi 3 and 4 models with and
without the real device trees, the Raspberry Pi 5 path with its real tree, and behind Debian's
U-Boot (booti, bootefi, the removable-media path) with the real device trees.

Each boot ends on QEMU's own exit (the example kernel's watchdog or PSCI reset with -no-reboot);
the kernel's report is checked against the files the image was built from.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

from qemu_harness import (Boot, Failure, Sd_card, dtb, raspi3b, raspi4b, run_tests, uboot_binary,
                          uboot_env, uboot_raspi, virt_raw)
from test_boot_example import (EXAMPLE_MODULES, PASSED, RASPI3B_REVISION, build_image, check_board_report,
                               check_report, manifest_lines)

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
EX = os.path.join(BUILD, "example")
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")

LOADER_LINES = ("\r\nWz Bootstrapper\r\n", "  Starting kernel kernel.elf at 00200000\r\n")
# The platform the loader names to the kernel on both boards, whoever started the loader.
PLATFORM_LINE = " node 0 platform rpi\r\n"


class Board:
    def __init__(self, image, tree, raw, lines, cpu, revision):
        self.image = os.path.join(EX, image)  # the example image made for the board
        self.tree = dtb(BUILD, tree)          # the real device tree of Debian's kernel
        self.raw = raw                        # QEMU arguments for the raw entry
        self.lines = lines                    # what the loader must say about the board
        self.cpu = cpu                        # the core QEMU models
        self.revision = revision              # revision code, its memory and the RAM described


BOARDS = {
    "raspi3b": Board("bootstrap.efi", "bcm2837-rpi-3-b", raspi3b, (
        "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]\r\n",
        "  RAM: 0000000000000000 - 000000003bffffff: 983040kB\r\n",
        "  Total RAM: 960MB\r\n"), "cortex-a53", RASPI3B_REVISION),
    "raspi4b": Board("bootstrap.efi", "bcm2711-rpi-4-b",
                     lambda image, tree=None: raspi4b(BUILD, image, tree), (
        "  Raspberry Pi Model 4B, Rev 1.5, 2048MB, SoC BCM2711 [b03115]\r\n",
        "  RAM: 0000000000000000 - 000000003bffffff: 983040kB\r\n",
        "  RAM: 0000000040200000 - 000000007fffffff: 1046528kB\r\n",
        "  Total RAM: 1982MB\r\n"), "cortex-a72", (0xB03115, 2048, 1982)),
}


def check_boot(b, board, modules=EXAMPLE_MODULES):
    """The loader's board lines, the kernel's checks and module digests, QEMU's exit by reset."""
    b.wait_for(PASSED)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    text = b.text()
    for needle in LOADER_LINES + board.lines + (PLATFORM_LINE,):
        if needle not in text:
            raise Failure(b, "missing %r" % needle)
    check_report(b, modules)
    check_board_report(b, board.cpu, 2, board.revision)


def serial_log(b):
    """The serial text without the timer values and without QEMU's own warnings on stderr."""
    text = re.sub(r"timer \d+", "timer T", b.text())
    text = re.sub(r"\d+ us \(\d+ ticks\)", "T us (T ticks)", text)
    return "".join(l for l in text.splitlines(True) if not l.startswith("qemu-system-aarch64: "))


def raw_with_and_without_tree(machine):
    """Raw entry as the firmware does it: with the board's real device tree in x0 the boot must
    give the same log as with none (QEMU's raspi models pass no tree then)."""
    board = BOARDS[machine]
    logs = []
    for tree in (None, board.tree):
        b = Boot(board.raw(board.image, tree), "%s raw entry, %s" % (machine, tree or "no tree"))
        check_boot(b, board)
        logs.append(serial_log(b))
    if logs[0] != logs[1]:
        raise Failure(b, "the log with the real device tree differs from the one without:\n" +
                      "\n".join(l for l in logs[1].splitlines() if l not in logs[0].splitlines()))


def raspi4b_raw():
    raw_with_and_without_tree("raspi4b")


def raspi3b_raw_real_tree():
    raw_with_and_without_tree("raspi3b")


def rpi5_path_real_tree():
    """The Raspberry Pi 5 path with Debian 13's bcm2712-rpi-5-b.dtb: its reserved memory (the
    firmware's atf@0 node) is reported as reserved, and the ".fdt" module is the very tree QEMU
    handed over (QEMU adds the RAM and /chosen to it; dumpdtb writes what it passes)."""
    tree = dtb(BUILD, "bcm2712-rpi-5-b")
    image = os.path.join(EX, "virt-a76.efi")
    d = tempfile.mkdtemp(prefix="rpi5-")
    try:
        dumped = os.path.join(d, "passed.dtb")
        dump = virt_raw(image, extra=["-dtb", tree])
        dump[dump.index("-M") + 1] += ",dumpdtb=" + dumped
        subprocess.run(dump, check=True, capture_output=True, timeout=60)
        with open(dumped, "rb") as f:
            passed = f.read()
    finally:
        shutil.rmtree(d, ignore_errors=True)
    b = Boot(virt_raw(image, extra=["-dtb", tree]), "Raspberry Pi 5 path with the real tree")
    b.wait_for(PASSED)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    check_report(b, EXAMPLE_MODULES, expect_fdt=True)
    text = b.text()
    if "mem: 0x0000000000000000 - 0x000000000007ffff type 0xf " not in text:
        raise Failure(b, "the tree's atf@0 reserved memory [0, 0x80000) is not reported reserved")
    fdt = re.search(r'module \d+ kind 0 \[0x([0-9a-f]+), 0x([0-9a-f]+)\) crc32 0x([0-9a-f]+) cmdline "\.fdt"', text)
    if not fdt:
        raise Failure(b, "no \".fdt\" module entry in the kernel's report")
    if (int(fdt.group(2), 16) - int(fdt.group(1), 16) != len(passed) or
            int(fdt.group(3), 16) != zlib.crc32(passed)):
        raise Failure(b, ".fdt module is not the tree QEMU passed (%d bytes, crc32 %08x)"
                      % (len(passed), zlib.crc32(passed)))


def spin_page_kept_with_mem(machine):
    """RAM from "-mem=" instead of the firmware's answer: the page at 0 where the firmware keeps
    the other cores spinning stays reserved, so the preset leaves it and the kernel is told it
    is not free.  The other cores must take no exception (QEMU's log of taken exceptions; with
    the spin loop overwritten they fault without end)."""
    def test():
        board = BOARDS[machine]
        image = build_image("spin-" + machine,
                            manifest_lines("example", cmdline="bootstrap -mem=64M@0 -presetmem=0xaa"))
        d = tempfile.mkdtemp(prefix="spin-")
        try:
            log = os.path.join(d, "exceptions.log")
            b = Boot(board.raw(image) + ["-d", "int", "-D", log],
                     "%s -mem=64M@0 -presetmem=0xaa" % machine)
            b.wait_for(PASSED)
            if b.wait_exit() != 0:
                raise Failure(b, "QEMU exit status")
            with open(log, errors="replace") as f:
                taken = [l for l in f if l.startswith("Taking exception")]
        finally:
            shutil.rmtree(d, ignore_errors=True)
        text = b.text()
        presets = [int(a, 16) for a in re.findall(r"Presetting memory +([0-9a-f]+) - ", text)]
        if not presets or min(presets) < 0x1000:
            raise Failure(b, "the preset began at %s, inside the spin page" % [hex(p) for p in presets])
        if "mem: 0x0000000000000000 - 0x0000000000000fff type 0xf " not in text:
            raise Failure(b, "the kernel info page does not describe the spin page as reserved")
        if taken:
            raise Failure(b, "%d exceptions taken, the first: %s" % (len(taken), taken[0].strip()))
    test.__name__ = "spin_page_kept_with_mem_%s" % machine
    return test


# How U-Boot starts the image: a bootcmd run from uboot.env, or None for U-Boot's own default
# boot, which finds EFI/BOOT/BOOTAA64.EFI on the card with nothing typed.
UBOOT_STARTS = {
    "booti": "fatload mmc 0:1 ${kernel_addr_r} boot.img; booti ${kernel_addr_r} - ${fdt_addr}",
    "bootefi": "fatload mmc 0:1 ${kernel_addr_r} boot.img; bootefi ${kernel_addr_r} ${fdt_addr}",
    "removable": None,
}
# What U-Boot and the loader say on each start before the loader's banner (U-Boot 2025.01's own
# banner on raspi4b comes before the UART is set up).  The "OK" behind the environment line that
# says the card's uboot.env was read can come a line later, behind a timing warning of U-Boot's
# on a busy host, so a refused environment is caught by its own message (ENV_REFUSED) instead.
ENV_READ = "Loading Environment from FAT..."
ENV_REFUSED = "using default environment"
UBOOT_START_LINES = {
    "booti": (ENV_READ, "Starting kernel ..."),
    "bootefi": (ENV_READ, "EFI Wz::Bootstrap"),
    "removable": ("Hit any key to stop autoboot", "EFI Wz::Bootstrap"),
}


def uboot_boot(machine, start, debian, image=None, modules=EXAMPLE_MODULES, bootcmd=None):
    """Boots the image (the board's example image) from an SD card by Debian debian's U-Boot."""
    board = BOARDS[machine]
    image = image or board.image
    bootcmd = bootcmd or UBOOT_STARTS[start]
    if bootcmd:
        card = Sd_card({"boot.img": image},
                       env=uboot_env(bootcmd, uboot_binary(BUILD, machine, debian)))
    else:
        card = Sd_card({"EFI/BOOT/BOOTAA64.EFI": image})
    try:
        b = Boot(uboot_raspi(BUILD, machine, card, debian),
                 "%s by Debian %d's U-Boot on %s" % (start, debian, machine))
        for needle in UBOOT_START_LINES[start] + LOADER_LINES[:1]:
            b.wait_for(needle)
        if bootcmd and ENV_REFUSED in b.text():
            raise Failure(b, "U-Boot refused the card's uboot.env")
        check_boot(b, board, modules)
        if start == "booti":
            # U-Boot's own vectors, in its image relocated to the top of the first GiB
            # (bdinfo): the loader's were given back before the kernel entry.
            vbar = re.search(r"entry state: .* vbar 0x([0-9a-f]+) ", b.text())
            if not vbar or not 0x3b000000 <= int(vbar.group(1), 16) < 0x3c000000:
                raise Failure(b, "VBAR at the kernel entry is not U-Boot's")
        return b
    finally:
        card.remove()


def uboot_efi_room(binary):
    """Debian 12's U-Boot for the Pi 3 (2023.01) goes on using the device tree inside its own
    image, which the firmware (and QEMU) load at 0x80000, where its removable-media boot loads
    the EFI file: a file longer than the tree's offset in u-boot.bin overwrites it, and U-Boot
    stops with "ERROR: invalid device tree".  Answers the bytes an EFI file may have there (the
    whole binary's length where the tree lies elsewhere)."""
    with open(binary, "rb") as f:
        data = f.read()
    tree = data.find(b"\xd0\x0d\xfe\xed")
    return tree if tree >= 0 else len(data)


def removable_image(machine, debian):
    """The example image and its modules, or, where the example is too long for that U-Boot's
    removable-media boot (uboot_efi_room), the example's kernel, root pager and root task alone,
    compressed ("compress lz4"): the path is the same, the image short enough."""
    image = BOARDS[machine].image
    room = uboot_efi_room(uboot_binary(BUILD, machine, debian))
    if os.path.getsize(image) <= room:
        return image, EXAMPLE_MODULES
    binaries = [l for l in manifest_lines("example") if not l.startswith("module")]
    image = build_image("removable-%s-%d" % (machine, debian), ["compress lz4"] + binaries)
    if os.path.getsize(image) > room:
        raise RuntimeError("%s: %d bytes, even compressed, is more than the %d bytes U-Boot's removable-media "
                           "boot can load" % (image, os.path.getsize(image), room))
    return image, EXAMPLE_MODULES[:3]


def uboot_test(machine, start, debian):
    def test():
        image, modules = removable_image(machine, debian) if start == "removable" else (None, EXAMPLE_MODULES)
        uboot_boot(machine, start, debian, image=image, modules=modules)
    test.__name__ = "uboot_%s_%s_debian%d" % (start, machine, debian)
    return test


# Debian 12's U-Boot 2023.01 and Debian 13's 2025.01 (whose default boot is another command).
UBOOT_DEBIANS = (12, 13)


LARGE_MODULE_SIZE = 24 << 20


def large_image_booti():
    """An image of more than 16 MiB loaded at 0x01000000, which booti moves to the header's
    text_offset (0x80000): with the header's image_size it moves all of it, so the data module
    at the image's end arrives whole."""
    d = tempfile.mkdtemp(prefix="large-")
    try:
        big = os.path.join(d, "data-24m.bin")
        with open(big, "wb") as f:
            f.write(random.Random(24).randbytes(LARGE_MODULE_SIZE))
        manifest = os.path.join(d, "large.manifest")
        with open(manifest, "w") as f:
            f.write("\n".join(manifest_lines("example") + ["module " + big]) + "\n")
        image = os.path.join(d, "large.efi")
        subprocess.run([BOOTIMAGE, "build", manifest, "-o", image, "--stub",
                        os.path.join(BUILD, "bootstrap.efi")], check=True, capture_output=True, timeout=120)
        if os.path.getsize(image) <= 16 << 20:
            raise RuntimeError("the large image is not larger than 16 MiB")
        b = uboot_boot("raspi3b", "booti", 12, image, EXAMPLE_MODULES + [(big, 0)],
                       "fatload mmc 0:1 0x01000000 boot.img; booti 0x01000000 - ${fdt_addr}")
        if "lacks image_size" in b.text():
            raise Failure(b, "U-Boot found no image_size in the image header")
    finally:
        shutil.rmtree(d, ignore_errors=True)


TESTS = [raspi4b_raw, raspi3b_raw_real_tree, rpi5_path_real_tree, large_image_booti] + [
    spin_page_kept_with_mem(machine) for machine in BOARDS] + [
    uboot_test(machine, start, debian)
    for machine in BOARDS for start in UBOOT_STARTS for debian in UBOOT_DEBIANS]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
