"""The Raspberry Pis under U-Boot's UEFI (bootefi): the Pi platform is chosen, every range the
loader writes lies in memory U-Boot's own memory map reports free, the kernel info page keeps
U-Boot's memory reserved, and a module address inside U-Boot's memory stops the boot before
anything is written.

U-Boot's report of its memory is its EFI memory map (`efidebug memmap`, Debian 13's U-Boot),
printed in the same boot just before `bootefi`.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from qemu_harness import Boot, Failure, Sd_card, run_tests, uboot_binary, uboot_env, uboot_raspi
from test_boot_boards import BOARDS, check_boot
from test_boot_example import manifest_lines

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
UBOOT = 13   # the Debian release whose U-Boot has efidebug
START = "efidebug memmap; fatload mmc 0:1 ${kernel_addr_r} boot.img; bootefi ${kernel_addr_r} ${fdt_addr}"
MEMMAP = re.compile(r"^([A-Z][A-Z ]*?)\s+([0-9a-f]{16})-([0-9a-f]{16}) ", re.M)
REGION = re.compile(r"^    \[\s*([0-9a-f]+),\s*([0-9a-f]+)\] \{\s*[0-9a-f]+\} (\w+)\s+(\S+)", re.M)
DESCRIPTOR = re.compile(r"^mem: 0x([0-9a-f]+) - 0x([0-9a-f]+) type 0x([0-9a-f]+) ", re.M)
RAM_TOP = 0x3c000000   # the RAM U-Boot knows on both boards


def uboot_memmap(b):
    """U-Boot's EFI memory map before bootefi: (type, start, end exclusive) rows."""
    return [(m.group(1), int(m.group(2), 16), int(m.group(3), 16))
            for m in MEMMAP.finditer(b.text())]


def boot(machine, image):
    card = Sd_card({"boot.img": image}, env=uboot_env(START, uboot_binary(BUILD, machine, UBOOT)))
    try:
        return Boot(uboot_raspi(BUILD, machine, card, debian=UBOOT),
                    "bootefi by U-Boot on %s with its memory map" % machine), card
    except Exception:
        card.remove()
        raise


def covered(start, end, ranges):
    """Whether [start, end) lies in the union of the (start, end exclusive) ranges."""
    at = start
    for s, e in sorted(ranges):
        if s <= at < e:
            at = e
        if at >= end:
            return True
    return at >= end


def memory_test(machine):
    def test():
        b, card = boot(machine, BOARDS[machine].image)
        try:
            b.wait_for("EFI Wz::Bootstrap")
            check_boot(b, BOARDS[machine])
        finally:
            card.remove()
        text = b.text()
        memmap = uboot_memmap(b)
        free = [(s, e) for t, s, e in memmap if t == "CONVENTIONAL"]
        used = [(s, e) for t, s, e in memmap if t not in ("CONVENTIONAL", "IO") and s < RAM_TOP]
        if not free or not used:
            raise Failure(b, "no memory map from U-Boot")
        # Every range the loader wrote: the segments, the modules and the module info block.
        dump = text[text.rfind("Regions of list 'regions'"):text.find("  Starting kernel")]
        written = [(int(m.group(1), 16), int(m.group(2), 16), m.group(4))
                   for m in REGION.finditer(dump) if m.group(3) in ("Kern", "Tessel", "Root")]
        if len(written) < 5:
            raise Failure(b, "too few written ranges in the region dump: %r" % written)
        for first, last, name in written:
            page, end = first & ~0xfff, (last | 0xfff) + 1
            if not any(s <= page and end <= e for s, e in free):
                raise Failure(b, "%s [%x, %x] lies outside the memory U-Boot reports free"
                              % (name, first, last))
        # U-Boot's own memory (code, heap, stack, page tables, runtime) stays reserved for the
        # kernel: covered by descriptors that are not conventional memory.
        reserved = [(int(m.group(1), 16) & ~0x3ff, int(m.group(2), 16) + 1)
                    for m in DESCRIPTOR.finditer(text) if int(m.group(3), 16) != 1]
        for s, e in used:
            if not covered(s, e, reserved):
                raise Failure(b, "U-Boot's memory [%x, %x) is not reserved in the kernel info page"
                              % (s, e))
    test.__name__ = "uboot_bootefi_memory_%s" % machine
    return test


MODADDR = 0x3b000000   # inside the code U-Boot relocated itself to, on both boards


def modaddr_test(machine):
    """-modaddr inside U-Boot's memory: the loader stops with a message before it writes."""
    def test():
        d = tempfile.mkdtemp(prefix="modaddr-")
        try:
            manifest = os.path.join(d, "modaddr.manifest")
            lines = manifest_lines("example", cmdline="bootstrap -modaddr 0x%x" % MODADDR)
            with open(manifest, "w") as f:
                f.write("\n".join(lines) + "\n")
            image = os.path.join(d, "modaddr.efi")
            subprocess.run([BOOTIMAGE, "build", manifest, "-o", image, "--stub",
                            os.path.join(BUILD, "bootstrap.efi")], check=True, capture_output=True,
                           timeout=120)
            b, card = boot(machine, image)
            try:
                b.wait_for("  Scanning roottask.elf\r\n")
                b.wait_for("Key press reboots...")
                b.send("k")
                b.wait_for("Rebooting.")
                if b.wait_exit() != 0:
                    raise Failure(b, "QEMU exit status")
            finally:
                card.remove()
            text = b.text()
            if not any(t != "CONVENTIONAL" and s <= MODADDR < e for t, s, e in uboot_memmap(b)):
                raise Failure(b, "0x%x is not in U-Boot's memory in this boot" % MODADDR)
            after = text[text.find("  Scanning roottask.elf"):]
            if "  moving module" in after or "  Loading " in after:
                raise Failure(b, "the loader wrote before it stopped")
            if not re.search(r"(fatal: could not find free RAM region for modules|"
                             r"UEFI: cannot claim \[[0-9a-f]+, [0-9a-f]+\] for the modules: "
                             r"the firmware has [0-9a-f]+ as [a-z' ]+)\r\n", after):
                raise Failure(b, "no message naming why the modules cannot be placed")
        finally:
            shutil.rmtree(d, ignore_errors=True)
    test.__name__ = "uboot_bootefi_modaddr_%s" % machine
    return test


TESTS = [memory_test(m) for m in BOARDS] + [modaddr_test(m) for m in BOARDS]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
