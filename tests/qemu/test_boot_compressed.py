"""The example system with its modules stored as LZ4 frames ("compress lz4"), on every path:
raw entry on the Raspberry Pi 3 and 4 models, the Raspberry Pi 5 path, UEFI on virt, and
U-Boot's booti.  The loader decodes each module into its packed place; the example kernel's
CRC-32 of every module must be that of the file the image was built from.  A damaged stream
and a loader without its copy phase stop the boot with the module's name and the reason, which
"bootimage verify" gives in the same words.
"""
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from qemu_harness import Boot, Failure, Uefi_disk, raspi3b, raspi4b, run_tests, virt_raw
from test_boot_example import (BUILD, BOOTIMAGE, EXAMPLE_MODULES, PASSED, PROMPT, build_image, check_report,
                               key_reboots, manifest_lines)
from test_boot_boards import uboot_boot

# A text file of 6 MiB, so that its frame has two 4 MiB blocks.
TEXT_SIZE = 6 << 20
_text_dir = tempfile.mkdtemp(prefix="compressed-")
atexit.register(shutil.rmtree, _text_dir, True)
TEXT = os.path.join(_text_dir, "log.txt")
with open(TEXT, "w") as f:
    line = 0
    while f.tell() < TEXT_SIZE:
        f.write("line %d of a log the root task reads: status ok, counter %d\n" % (line, line * 7 % 1000))
        line += 1
MODULES = EXAMPLE_MODULES + [(TEXT, 0)]
DECODE_RE = re.compile(r"  decoding module (\d+) \{ [0-9a-f]+-[0-9a-f]+ \} -> \{ [0-9a-f]+-[0-9a-f]+ \} \[(\d+) -> (\d+)\]")


def compressed_image(name, option=""):
    """An example manifest ("example", one image for every board, or "virt-a76") with "compress
    lz4" and the text module."""
    lines = ["compress lz4"] + manifest_lines(name, extra_option=option) + ["module " + TEXT]
    return build_image("compressed-" + name, lines)


def inspected(image):
    return json.loads(subprocess.run([BOOTIMAGE, "inspect", "--json", image], check=True,
                                     capture_output=True, text=True, timeout=120).stdout)


def check_decoded(b, image):
    """Every module the image stores compressed was decoded, from its stored size to its RAM
    size (the kernel's report says whether its contents came out intact)."""
    want = {r["index"]: (r["size"], r["ram_size"]) for r in inspected(image)["records"] if r["compressed"]}
    if 0 not in want or len(want) < 4:
        raise Failure(b, "the image stores only records %s compressed" % sorted(want))
    seen = {int(i): (int(s), int(r)) for i, s, r in DECODE_RE.findall(b.text())}
    if seen != want:
        raise Failure(b, "decoded %s, the image stores compressed %s" % (seen, want))


def finish(b, image, expect_fdt=False, log_seen=True):
    b.wait_for(PASSED)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    check_report(b, MODULES, expect_fdt=expect_fdt)
    if log_seen:
        check_decoded(b, image)


def raspi3b_raw_verify():
    image = compressed_image("example", "-verify")
    b = Boot(raspi3b(image), "compressed modules on raspi3b, raw entry, -verify")
    b.wait_for("  Verifying 7 modules\r\n")
    finish(b, image)


def raspi4b_raw():
    image = compressed_image("example")
    finish(Boot(raspi4b(BUILD, image), "compressed modules on raspi4b, raw entry"), image)


def rpi5_path():
    image = compressed_image("virt-a76")
    # The loader's log goes to the Pi 5's UART address, plain RAM on virt: only the kernel's
    # report is seen.
    finish(Boot(virt_raw(image), "compressed modules on the Raspberry Pi 5 path"), image, expect_fdt=True,
           log_seen=False)


def virt_uefi():
    image = compressed_image("example")
    disk = Uefi_disk(image)
    try:
        b = Boot(disk.args(), "compressed modules under UEFI on virt")
        b.wait_for("EFI Wz::Bootstrap")
        finish(b, image)
    finally:
        disk.remove()


def uboot_booti():
    image = compressed_image("example")
    b = uboot_boot("raspi3b", "booti", 12, image, MODULES)
    check_decoded(b, image)


def block_damaged(data, record):
    """The text module's first block: its compressed bytes overwritten with 0xff."""
    start = record["offset"] + 15 + 4
    data[start:start + 4096] = b"\xff" * 4096


def nommu(data, record):
    """The loader's command line told "-nommu" (the builder refuses to write that itself)."""
    at = data.index(b"-nommX")
    data[at:at + 6] = b"-nommu"


# (test name, loader option, damage, the module named, the loader's reason)
STOPS = [
    ("damaged_stream", "", block_damaged, (6, "log.txt"),
     "LZ4 block 0 at stored byte 15 does not decode (damaged, or more than the RAM size %d)"
     % os.path.getsize(TEXT)),
    # The first compressed module is named: the kernel.
    ("nommu", "-nommX", nommu, (0, "kernel.elf"),
     "it is compressed, and compressed modules are decoded only with the MMU and caches on (not with -nommu)"),
]


def stop_test(name, option, damage, named, reason):
    def test():
        image = compressed_image("example", option)
        record = inspected(image)["records"][6]
        with open(image, "r+b") as f:
            data = bytearray(f.read())
            damage(data, record)
            f.seek(0)
            f.write(data)
        said = "Module %d '%s': %s" % (named[0], named[1], reason)
        v = subprocess.run([BOOTIMAGE, "verify", image], capture_output=True, text=True, timeout=120)
        if v.returncode != 1 or "the loader stops: record %d: \"%s\"" % (named[0], said) not in v.stdout:
            raise RuntimeError("verify does not say %r:\n%s%s" % (said, v.stdout, v.stderr))
        b = Boot(raspi3b(image), "compressed modules, %s" % name.replace("_", " "))
        b.wait_for(said + "\r\n" + PROMPT)
        if "Starting kernel" in b.text() or (damage is nommu and "  moving module" in b.text()):
            raise Failure(b, "the boot went on past the refusal")
        key_reboots(b)
    test.__name__ = name
    return test


TESTS = [raspi3b_raw_verify, raspi4b_raw, rpi5_path, virt_uefi, uboot_booti] + [stop_test(*s) for s in STOPS]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
