"""`make sdcard`'s card, made by the commands docs/boards.md shows, read back with mtools and
booted from its own files on every path QEMU can show: raspi3b and raspi4b entered with the
kernel file and the device tree the card's config.txt names for the board (QEMU cannot run the
VideoCore firmware, so that is the nearest proof), U-Boot's removable-media boot from the card
on raspi3b and raspi4b, and AAVMF on virt with the card as its disk.  A kernel of one's own goes on the
card by SDCARD_IMAGE=, and an image the card cannot carry is refused with its reason.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from qemu_harness import (UBOOT_MACHINES, Boot, Failure, dtb, run_tests, top_folder,
                          uboot_raspi)
from test_boot_boards import BOARDS, UBOOT_START_LINES, check_boot, removable_image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
import doc_blocks  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
TOP = top_folder(BUILD)
CARD = os.path.join(BUILD, "sdcard.img")
EXAMPLE = os.path.join(BUILD, "example", "bootstrap.efi")
TEMPLATE = os.path.join(BUILD, "kit", "template", "template.efi")
PASSED = "example kernel: all checks passed"
# The Raspberry Pi firmware's own names: the files each board loads from the card.
FIRMWARE = ["bootcode.bin", "start.elf", "fixup.dat", "start4.elf", "fixup4.dat"]
SECTIONS = {"pi3": ("kernel8.img", "bcm2837-rpi-3-b.dtb"),
            "pi4": ("kernel8.img", "bcm2711-rpi-4-b.dtb"),
            "pi5": ("kernel_2712.img", "bcm2712-rpi-5-b.dtb")}
UEFI_PATH = "EFI/BOOT/BOOTAA64.EFI"


# The environment of a make the tests start (not a sub-make of the make running the tests).
MAKE_ENV = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}


def run_block(commands, replace=()):
    """Runs a block's commands in the checkout's top, each through bash, with each (text, by)
    of replace applied; returns their output, failing on a status."""
    out = ""
    for c in commands:
        for text, by in replace:
            c = c.replace(text, by)
        r = subprocess.run(["bash", "-c", c], cwd=TOP, env=MAKE_ENV, capture_output=True, text=True,
                           timeout=600)
        out += r.stdout + r.stderr
        if r.returncode:
            raise AssertionError("docs/boards.md: %r failed (%d):\n%s" % (c, r.returncode, out))
    return out


class Card:
    """An SD card image read back: its MBR's one partition and the files on it (mtools)."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.mbr = f.read(512)
        self.size = os.path.getsize(path)
        status, _, kind, _, self.start, self.sectors = struct.unpack_from("<B3sB3sII", self.mbr, 446)
        self.kind = kind
        self.fat = "%s@@%d" % (path, self.start * 512)

    def files(self):
        """Every file's path on the card (mdir's long names, folders walked)."""
        listing = subprocess.run(["mdir", "-i", self.fat, "-/", "-b", "::"], check=True,
                                 capture_output=True, text=True, timeout=60).stdout
        return sorted(l[3:] for l in listing.splitlines() if l.startswith("::/") and not l.endswith("/"))

    def read(self, name):
        return subprocess.run(["mtype", "-i", self.fat, "::/" + name], check=True,
                              capture_output=True, timeout=60).stdout

    def extract(self, name, folder):
        path = os.path.join(folder, name.replace("/", "_"))
        with open(path, "wb") as f:
            f.write(self.read(name))
        return path


def config_sections(text):
    """config.txt as {section: {key: value}}, in the firmware's reading: a [name] line starts a
    section, '#' a comment."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.split("#")[0].strip()
        if re.fullmatch(r"\[\w+\]", line):
            current = sections.setdefault(line[1:-1], {})
        elif line and current is not None:
            key, _, value = line.partition("=")
            current[key.strip()] = value.strip()
    return sections


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def card_layout():
    """An MBR with one FAT32 partition (type 0x0c, LBA) to the end of a power-of-two card; the
    firmware and its copyright file as Debian ships them, the trees of Debian's kernels, the
    image under each previous stage's name, and a config.txt whose every board section starts
    the 64-bit kernel with the UART on, naming a kernel and a tree that are on the card."""
    card = Card(CARD)
    if card.mbr[510:512] != b"\x55\xaa" or card.kind != 0x0C:
        raise AssertionError("MBR signature %r, partition type %#x" % (card.mbr[510:512], card.kind))
    if card.size & (card.size - 1) or card.start * 512 + card.sectors * 512 != card.size:
        raise AssertionError("card of %d bytes, partition [%d, +%d) sectors" % (card.size, card.start, card.sectors))
    with open(CARD, "rb") as f:
        f.seek(card.start * 512 + 0x52)
        if f.read(8) != b"FAT32   ":
            raise AssertionError("the partition is not FAT32")
    files = card.files()
    for name in FIRMWARE:
        if name not in files or card.read(name) != read_file(os.path.join(BUILD, "firmware", name)):
            raise AssertionError("%s missing or not Debian's raspi-firmware's" % name)
    if not any("copyright" in f.lower() and card.read(f) == read_file(os.path.join(BUILD, "firmware", "copyright"))
               for f in files):
        raise AssertionError("raspi-firmware's copyright file is not on the card: %s" % files)
    example = read_file(EXAMPLE)
    for name in ("kernel8.img", "kernel_2712.img", UEFI_PATH):
        if name not in files or card.read(name) != example:
            raise AssertionError("%s missing or not the example image" % name)
    sections = config_sections(card.read("config.txt").decode())
    for section, (kernel, tree) in SECTIONS.items():
        s = sections.get(section)
        if not s:
            raise AssertionError("config.txt has no [%s] section: %s" % (section, sections))
        want = {"arm_64bit": "1", "enable_uart": "1", "kernel": kernel, "device_tree": tree}
        if any(s.get(k) != v for k, v in want.items()):
            raise AssertionError("[%s] is %s, expected %s" % (section, s, want))
        if card.read(tree) != read_file(dtb(BUILD, tree[:-4])):
            raise AssertionError("%s on the card is not Debian's" % tree)
    if sections["pi5"].get("os_check") != "0":
        raise AssertionError("[pi5] does not turn off the firmware's os_check")


def shape(line):
    """A log line with its numbers (decimal or hexadecimal) as '#'."""
    return re.sub(r"\b(?:0x)?[0-9a-f]*[0-9][0-9a-f]*\b", "#", line.rstrip())


def documented_log():
    """The working boot docs/boards.md shows: its text block that starts with the banner."""
    for _, tag, _, text in doc_blocks.blocks("boards.md"):
        if tag == "text" and text.startswith("Wz Bootstrapper\n"):
            return text.splitlines()
    raise AssertionError("docs/boards.md shows no working boot")


def board_from_card(machine, section):
    """The kernel file and tree the card's section names, taken from the card, booted raw; on
    the Pi 3 every line docs/boards.md shows as a working boot's is one of this boot's (numbers
    aside)."""
    def test():
        card = Card(CARD)
        s = config_sections(card.read("config.txt").decode())[section]
        d = tempfile.mkdtemp(prefix="card-")
        try:
            kernel, tree = card.extract(s["kernel"], d), card.extract(s["device_tree"], d)
            board = BOARDS[machine]
            b = Boot(board.raw(kernel, tree), "%s from the card's [%s]" % (machine, section))
            check_boot(b, board)
        finally:
            shutil.rmtree(d, ignore_errors=True)
        if machine == "raspi3b":
            shown = {shape(l) for l in b.text().replace("\r", "").splitlines()}
            missing = [l for l in documented_log() if shape(l) not in shown]
            if missing:
                raise Failure(b, "docs/boards.md shows lines this boot does not give: %s" % missing)
    test.__name__ = "card_boots_%s_from_its_%s_section" % (machine, section)
    return test


def card_copy(folder):
    path = os.path.join(folder, "card.img")
    shutil.copy(CARD, path)
    return path


def uboot_removable_media(machine):
    """U-Boot with the card as its SD card (raspi3b: 2023.01 on QEMU 7.2; raspi4b: 2025.01 on
    QEMU 10), nothing typed and no environment: its default boot finds EFI/BOOT/BOOTAA64.EFI on
    the card's partition."""
    def test():
        d = tempfile.mkdtemp(prefix="card-uboot-")
        try:
            class Copy:
                path = card_copy(d)
            # The card's image, or the example compressed where that is too long for this U-Boot.
            image, modules = removable_image(machine, UBOOT_MACHINES[machine][1])
            if image != EXAMPLE:
                subprocess.run(["mcopy", "-o", "-i", Card(Copy.path).fat, image, "::/" + UEFI_PATH], check=True,
                               capture_output=True, timeout=60)
            b = Boot(uboot_raspi(BUILD, machine, Copy), "U-Boot's removable-media boot from the card on " + machine)
            for needle in UBOOT_START_LINES["removable"]:
                b.wait_for(needle)
            check_boot(b, BOARDS[machine], modules)
        finally:
            shutil.rmtree(d, ignore_errors=True)
    test.__name__ = "uboot_removable_media_%s" % machine
    return test


def aavmf_from_card():
    """AAVMF on virt with the card as its virtio disk boots EFI/BOOT/BOOTAA64.EFI of the card's
    partition by itself."""
    import qemu_machines
    d = tempfile.mkdtemp(prefix="card-uefi-")
    try:
        class Disk:
            fat = card_copy(d)
            vars = os.path.join(d, "vars.fd")
        shutil.copy(qemu_machines.AAVMF_VARS, Disk.vars)
        b = Boot(qemu_machines.command("virt-uefi", disk=Disk), "AAVMF with the card as its disk")
        for needle in ("EFI Wz::Bootstrap", " node 0 platform uefi-psci-hvc\r\n", PASSED):
            b.wait_for(needle)
        if b.wait_exit() != 0:
            raise Failure(b, "QEMU exit status")
    finally:
        shutil.rmtree(d, ignore_errors=True)


def refused(image, reason):
    """make sdcard with SDCARD_IMAGE=image must fail naming reason and leave the card alone."""
    before = read_file(CARD)
    r = subprocess.run(["make", "--no-print-directory", "sdcard", "SDCARD_IMAGE=" + image], cwd=TOP,
                       capture_output=True, text=True, timeout=600, env=MAKE_ENV)
    if r.returncode == 0 or reason not in r.stderr or "no card written" not in r.stderr:
        raise AssertionError("make sdcard SDCARD_IMAGE=%s: status %d, expected a refusal naming %r:\n%s%s"
                             % (image, r.returncode, reason, r.stdout, r.stderr))
    if read_file(CARD) != before:
        raise AssertionError("a refused image changed %s" % CARD)


def refusals():
    """Images the card cannot carry: one the loader refuses (a device tree is no boot image),
    one without the arm64 header the Pi firmware and booti read, and one whose header places it
    past the 0x3c000000 bytes of RAM a Raspberry Pi 3's firmware loads into."""
    d = tempfile.mkdtemp(prefix="card-refused-")
    try:
        example = bytearray(read_file(EXAMPLE))
        no_header = bytearray(example)
        no_header[0x38:0x3c] = b"\0\0\0\0"           # the arm64 header's magic gone
        too_high = bytearray(example)
        struct.pack_into("<Q", too_high, 8, 0x3bff0000)  # text_offset: 64 KiB below the end
        for name, data, reason in [
                ("no-header.efi", no_header, "no arm64 image header"),
                ("too-high.efi", too_high, "beyond the 0x3c000000 bytes of RAM")]:
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
            refused(os.path.join(d, name), reason)
        refused(dtb(BUILD, "bcm2837-rpi-3-b"), "the loader would refuse this image")
        refused(os.path.join(d, "missing.efi"), "no such file")
    finally:
        shutil.rmtree(d, ignore_errors=True)


def write_card_as_documented():
    """The lines that write the card to a device, run against a file standing for the device:
    the file is the card, byte for byte."""
    d = tempfile.mkdtemp(prefix="card-dd-")
    try:
        device = os.path.join(d, "device")
        run_block(doc_blocks.commands("boards.md", "sdcard-write"), [("/dev/sdX", device)])
        if read_file(device) != read_file(CARD):
            raise AssertionError("dd as documented did not write the card")
    finally:
        shutil.rmtree(d, ignore_errors=True)


TESTS = [card_layout, board_from_card("raspi3b", "pi3"), board_from_card("raspi4b", "pi4"),
         uboot_removable_media("raspi3b"), uboot_removable_media("raspi4b"), aavmf_from_card, refusals, write_card_as_documented]


def make_cards():
    """The documented commands, in turn (each writes build/sdcard.img): a kernel of one's own on
    the card, then the example's card the tests read."""
    run_block(doc_blocks.commands("boards.md", "sdcard-own-image"))
    if Card(CARD).read("kernel8.img") != read_file(TEMPLATE):
        raise AssertionError("SDCARD_IMAGE= did not put the template image on the card")
    out = run_block(doc_blocks.commands("boards.md", "sdcard-make"))
    if "SDCARD" not in out:
        raise AssertionError("make sdcard said:\n" + out)


if __name__ == "__main__":
    try:
        make_cards()
    except AssertionError as e:
        print("FAIL make_sdcard %s" % e)
        sys.exit(1)
    print("PASS make_sdcard")
    sys.exit(run_tests(TESTS))
