"""Exceptions on the raw path end in a report, the key prompt and a reset, never in a silent
hang: a table of exception kinds raised by a bare check program through the loader's own
vectors and report, and the loader itself faulting on RAM the board does not have ("-mem=" with
"-presetmem=") on raspi3b and on the Raspberry Pi 5 path."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import bare_program
from qemu_harness import Boot, Failure, raspi3b, run_tests, virt_raw
from test_boot_example import BUILD, PROMPT, build_image, manifest_lines

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
SRC = os.path.join(TOP, "server", "src")
LOADER_ELF = os.path.join(BUILD, "target", "bootstrap.elf")
RASPI_LOAD = 0x80000  # where QEMU's raspi3b stub places the image (its text_offset)


def exception_kinds():
    """The check program's table (exceptions/check.cc); the lines of the ways out without a
    console reach the mini UART through the bare write, whole and in the cases' order."""
    image = bare_program.build_with_symbols(
        os.path.join(BUILD, "exception-check"), "exceptions",
        [os.path.join(HERE, "exceptions", f) for f in ("start.S", "check.cc")]
        + [os.path.join(bare_program.ARCH, f) for f in ("vectors.S", "exception_report.target.cc")]
        + [os.path.join(TOP, "drivers", "uart", "bare_uart.target.cc")],
        [bare_program.ARCH, SRC, os.path.join(TOP, "boot_image"), os.path.join(TOP, "kernel_interface"),
         os.path.join(TOP, "drivers", "uart")])
    lines = bare_program.run(image, "exception kinds", "exception check: ", "passed", timeout=180)
    bare = [l for l in lines if l.startswith("Exception inside") or l.startswith("Exception before")]
    want = [r"Exception inside the exception report: resetting$",
            r"Exception before the console \(ESR 0000000002000000, ELR [0-9a-f]{16}, FAR [0-9a-f]{16}, "
            r"loader \+0x[0-9a-f]+\): resetting$",
            r"Exception before the loader was relocated \(ESR 000000009[4-7][0-9a-f]{6}, ELR [0-9a-f]{16}, "
            r"FAR 0000008000000000, loader \+0x[0-9a-f]+\): resetting$"]
    if len(bare) != len(want) or not all(re.match(w, l) for w, l in zip(want, bare)):
        raise AssertionError("the bare UART's lines: %s" % bare)


def loader_function_at(offset):
    """The loader's function (demangled, as nm shows it) that holds offset, and its start."""
    out = subprocess.run(["aarch64-linux-gnu-nm", "-n", "-S", "-C", "--defined-only", LOADER_ELF],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    for line in out.splitlines():
        f = line.split(None, 3)
        if len(f) == 4 and f[2] in "tTwW" and int(f[0], 16) <= offset < int(f[0], 16) + int(f[1], 16):
            return f[3], int(f[0], 16)
    return None, None


# Loader lines whose preset stores to RAM raspi3b does not have: the issue's, whose RAM at
# 0x80_0000_0000 is beyond what the identity map spans (the copy runs with the MMU off), and one
# inside it (the preset runs in the copy phase: MMU, caches and FP/SIMD on).
MEM_FAULTS = [
    ("bootstrap -presetmem=0x55 -mem=64M@0 -mem=1G@0x8000000000", 0x8000000000, False),
    ("bootstrap -presetmem=0x55 -mem=64M@0 -mem=64M@0x80000000", 0x80000000, True),
]


def mem_fault_raspi3b():
    """The preset's store to RAM that raspi3b lacks: a data abort with an external abort,
    reported with the registers and the loader's function, then the prompt; a key resets."""
    for cmdline, far, mmu_on in MEM_FAULTS:
        image = build_image("mem-fault", manifest_lines("example", cmdline=cmdline))
        b = Boot(raspi3b(image), "raspi3b " + cmdline)
        b.wait_for("Presetting memory %16x - " % far)
        b.wait_for(PROMPT)
        b.send("k")
        b.wait_for("Rebooting.\r\n\r\n")
        if b.wait_exit() != 0:
            raise Failure(b, "QEMU exit status")
        text = b.text()
        if ("copying with the MMU off" not in text) == (not mmu_on):
            raise Failure(b, "the copy phase did not run as expected (MMU %s)" % ("on" if mmu_on else "off"))
        # EC 0x25 (data abort, same level), ISS: WnR (bit 6), FSC 0x10 (synchronous external
        # abort).
        m = re.search(r"\r\nException at EL2 \(synchronous, current level, SP_ELx\): data abort "
                      r"\(EC 0x25\), external abort \(FSC 0x10\)\r\n"
                      r"  ESR 0000000096000050  ELR ([0-9a-f]{16})  FAR %016x  "
                      r"SPSR [0-9a-f]{16}\r\n"
                      r"  ELR lies in the loader at \+0x([0-9a-f]+), in (.+) \+0x([0-9a-f]+)\r\n"
                      % far + re.escape(PROMPT), text)
        if not m:
            raise Failure(b, "no exception report of the data abort")
        elr, offset, name, within = (int(m.group(1), 16), int(m.group(2), 16), m.group(3),
                                     int(m.group(4), 16))
        function, start = loader_function_at(elr - RASPI_LOAD)
        if offset != elr - RASPI_LOAD or function is None or not function.startswith(name) \
                or start + within != offset:
            raise Failure(b, "ELR %x is in %s at %s, not in %s +%x" % (elr, function, start, name, within))


def exceptions_taken(image, name):
    """Boots image on the Pi 5 path (virt, raw) until its reset ends QEMU: the boot and the
    exceptions QEMU's log shows taken, as (kind, the log's lines about it)."""
    d = tempfile.mkdtemp(prefix="pi5-fault-")
    try:
        log = os.path.join(d, "exceptions.log")
        b = Boot(virt_raw(image, extra=["-d", "int", "-D", log]), name)
        if b.wait_exit() != 0:
            raise Failure(b, "QEMU exit status")
        with open(log, errors="replace") as f:
            return b, re.findall(r"Taking exception \d+ \[([^\]]+)\][^\n]*\n((?:\.\.\.[^\n]*\n)*)", f.read())
    finally:
        shutil.rmtree(d, ignore_errors=True)


def mem_fault_rpi5_path():
    """The same fault on the Raspberry Pi 5 path (virt, Cortex-A76, EL2), at 1 TiB, past the
    core's 40 physical address bits (virt has RAM or PCI windows below).  The loader's console,
    the Pi 5 UART address, is plain RAM on virt, so QEMU's log of taken exceptions shows the
    end: one data abort into the loader's vectors (VBAR + 0x200: synchronous, current level,
    SP_ELx), then the PSCI call of the reset."""
    image = build_image("mem-fault-pi5", manifest_lines(
        "virt-a76", cmdline="bootstrap -modaddr 0x41100000 -presetmem=0x55 "
                            "-mem=64M@0x40000000 -mem=1G@0x10000000000"))
    b, taken = exceptions_taken(image, "Pi 5 path, -mem= past the PA range")
    kinds = [k for k, _ in taken]
    if kinds != ["Data Abort", "Secure Monitor Call"]:
        raise Failure(b, "exceptions taken: %s" % kinds)
    abort, reset = taken[0][1], taken[1][1]
    vbar = re.search(r"\.\.\.to EL2 PC 0x([0-9a-f]+) ", abort)
    if "...with FAR 0x10000000000\n" not in abort or not vbar or int(vbar.group(1), 16) & 0x7ff != 0x200:
        raise Failure(b, "the data abort: %s" % abort)
    if "...handled as PSCI call" not in reset:
        raise Failure(b, "the SMC is no PSCI call: %s" % reset)


# ---- Faults before the console exists, made by damaging the loader part of a built image
# (its file offsets are its link addresses: the PE headers' FileAlignment equals their
# SectionAlignment).

def loader_layout():
    """(address of the relocation table, the table's entries as (r_offset, r_info, r_addend),
    address of the static initialisers' table) in the loader's ELF."""
    sections = subprocess.run(["aarch64-linux-gnu-readelf", "-SW", LOADER_ELF], check=True,
                              capture_output=True, text=True, timeout=60).stdout
    rela = re.search(r"\.rela\.dyn\s+RELA\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
    at, size = int(rela.group(1), 16), int(rela.group(2), 16)
    with open(LOADER_ELF, "rb") as f:
        elf = f.read()
    offset = int(re.search(r"\.rela\.dyn\s+RELA\s+[0-9a-f]+\s+([0-9a-f]+)", sections).group(1), 16)
    entries = [struct.unpack_from("<QQq", elf, offset + i) for i in range(0, size, 24)]
    nm = subprocess.run(["aarch64-linux-gnu-nm", LOADER_ELF], check=True, capture_output=True,
                        text=True, timeout=60).stdout
    init_array = int(re.search(r"^([0-9a-f]+) \w __init_array_start$", nm, re.M).group(1), 16)
    return at, entries, init_array


def damaged(name, manifest, field_at, value):
    """The example image of manifest (example/MANIFEST.manifest) with the 8 bytes at field_at (a
    loader address) set to value."""
    image = build_image(name, manifest_lines(manifest))
    with open(image, "r+b") as f:
        f.seek(field_at)
        f.write(struct.pack("<q", value))
    return image


# The relocation loop's stop at an entry outside the loader, before it writes: BRK #0x524c.
BRK_RELOCATION_OUTSIDE = 0xf200524c


# (what is damaged, board, the field, its new value from the load address, the line's start,
# FAR, ELR inside the loader, the ESR or None for any abort): a relocation entry for a word at
# 0x80_0000_0000 (raspi3b has nothing there) and one for a word off its 8-byte alignment (a fault
# with the MMU off), which the relocation loop refuses before it writes, before the image is
# relocated; and a static initialiser at that address, called after
# the relocation but before any console exists.
def early_cases():
    rela, entries, init_array = loader_layout()
    init_entry = [i for i, e in enumerate(entries) if e[0] == init_array][0]
    return [
        ("relocation entry outside the loader", rela, 0x8000000000 - RASPI_LOAD,
         "Exception before the loader was relocated", None, True, BRK_RELOCATION_OUTSIDE),
        ("relocation entry off its 8-byte alignment", rela, entries[0][0] + 4,
         "Exception before the loader was relocated", None, True, BRK_RELOCATION_OUTSIDE),
        ("static initialiser outside the loader", rela + 24 * init_entry + 16, 0x8000000000 - RASPI_LOAD,
         "Exception before the console", None, False, None),
    ]


def early_faults_raspi3b():
    """Each fault before the console on raspi3b: one line through the mini UART written bare
    (ESR, ELR, FAR; the place in the loader when ELR lies there), then the watchdog reset,
    which ends QEMU, after a short wait."""
    for what, field, value, start, far, in_loader, esr in early_cases():
        image = damaged("early-fault", "example", field, value)
        b = Boot(raspi3b(image), "raspi3b, " + what, timeout=60)
        if b.wait_exit() != 0:
            raise Failure(b, "QEMU exit status")
        line = re.search(r"\r\n%s \(ESR ([0-9a-f]{16}), ELR ([0-9a-f]{16}), FAR ([0-9a-f]{16})"
                         r"(, loader \+0x[0-9a-f]+)?\): resetting\r\n$" % re.escape(start), b.text())
        if not line or (far and line.group(3) != far) or bool(line.group(4)) != in_loader:
            raise Failure(b, "no line of the fault before the console")
        if esr is not None and int(line.group(1), 16) != esr:
            raise Failure(b, "the line's ESR is not the relocation loop's BRK")
        if esr is None and (int(line.group(1), 16) >> 26) not in (0x20, 0x21, 0x24, 0x25):  # an abort
            raise Failure(b, "the line's ESR is no abort")


def early_fault_rpi5_path():
    """The relocation entry outside the loader on the Raspberry Pi 5 path (virt, Cortex-A76,
    EL2; the Pi 5 UART is not there): the relocation loop's BRK into the loader's vectors, with
    nothing written, then PSCI SYSTEM_RESET through the secure monitor, as QEMU's log of taken
    exceptions shows."""
    rela, _, _ = loader_layout()
    image = damaged("early-fault-pi5", "virt-a76", rela, 0x10000000000 - 0x40080000)
    b, taken = exceptions_taken(image, "Pi 5 path, relocation entry outside")
    if [k for k, _ in taken] != ["Breakpoint", "Secure Monitor Call"] or "...handled as PSCI call" not in taken[1][1]:
        raise Failure(b, "exceptions taken: %s" % taken)
    if "...with ESR 0x3c/%#x\n" % BRK_RELOCATION_OUTSIDE not in taken[0][1]:
        raise Failure(b, "the BRK's syndrome: %s" % taken[0][1])


def verify_names_damaged_loader_parts():
    """bootimage verify on the example with its loader part damaged as above and as a previous
    stage would stumble over it (a relocation entry far outside the image, the arm64 header's
    text_offset, the branch to the raw entry): each refused, naming what changed."""
    rela, entries, _ = loader_layout()
    bootimage = os.path.join(BUILD, "host", "bootimage")
    cases = [
        ("relocation entry outside", rela, 0x8000000000 - RASPI_LOAD,
         "loader: the relocation entry at %#x names the word at %#x, outside the loader's code and data"
         % (rela, 0x8000000000 - RASPI_LOAD)),
        ("text_offset", 0x8, 0x200000, "arm64 image header: text_offset is 0x200000, expected 0x80000"),
        # b . + 4 in place of the branch to the raw entry (an undefined instruction behind it); the
        # 8 bytes written keep text_offset's low half.
        ("entry branch", 0x4, 0x14000001 | (0x80000 << 32), "loader: the branch at +0x4 goes to 0x8, which is not the raw entry"),
    ]
    for what, field, value, says in cases:
        image = damaged("loader-part", "example", field, value)
        r = subprocess.run([bootimage, "verify", "--no-check", image], capture_output=True, text=True, timeout=120)
        part = "relocations" if field == rela else "headers"
        if r.returncode != 1 or says not in r.stdout or "loader: the bytes of its %s" % part not in r.stdout:
            raise AssertionError("bootimage verify on the %s damaged: status %d\n%s%s" % (what, r.returncode, r.stdout, r.stderr))


TESTS = [exception_kinds, mem_fault_raspi3b, mem_fault_rpi5_path, early_faults_raspi3b,
         early_fault_rpi5_path, verify_names_damaged_loader_parts]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
