"""The kernel kit's fault reports (kit/wz_faults.c): a kernel that installed them and faults
prints the report on its UART and resets the machine, on every machine a kernel of one's own
runs on.

The template kernel with "-fault" reads 1 TiB, past the cores' 40-bit physical address range: a
data abort at the kernel's level (vector VBAR + 0x200, "synchronous, current level, SP_ELx"),
FAR the address read, ELR in take_fault, which the template's linked symbol table names and
whose link address nm gives.  A kernel written with the assembly kit installs them with its
macro and stops at a BRK.  A kernel whose UART is no device faults inside its report, and again
inside the report's short line: the third exception only resets, and no exception loops.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from qemu_harness import Boot, Failure, Uefi_disk, raspi3b, raspi4b, run_tests, virt_raw
from test_boot_template import doc_commands, kit_flags

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs"))
import doc_blocks  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
TEMPLATE_ELF = os.path.join(BUILD, "kit", "template", "kernel.elf")
FAULT_ADDRESS = 0x10000000000
VIRT_PL011 = "-uart=pl011@0x09000000"


def image_of(kernel, cmdline):
    d = tempfile.mkdtemp(prefix="kfault-")
    shutil.copy(kernel, os.path.join(d, "kernel.elf"))
    with open(os.path.join(d, "k.manifest"), "w") as f:
        f.write("kernel kernel.elf %s\n" % cmdline)
    image = os.path.join(d, "k.efi")
    subprocess.run([BOOTIMAGE, "build", os.path.join(d, "k.manifest"), "-o", image, "--stub",
                    os.path.join(BUILD, "bootstrap.efi")], check=True, capture_output=True)
    return image


def symbols(elf):
    out = subprocess.run(["aarch64-linux-gnu-nm", elf], check=True, capture_output=True, text=True).stdout
    return {f[2]: int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 3}


def report(el, what):
    """The report's lines: kind line (what: the class and fault status text), registers, place."""
    return re.compile(r"\r\nException at EL%d \(synchronous, current level, SP_ELx\): %s\r\n"
                      r"  ESR ([0-9a-f]{16})  ELR ([0-9a-f]{16})  FAR ([0-9a-f]{16})  SPSR ([0-9a-f]{16})\r\n"
                      r"  ELR lies (.*)\r\nKernel fault report: resetting\r\n" % (el, what))


# (name, QEMU command for an image, EL, kernel command line); the data abort's fault status
# is the machine's: an address size fault with the MMU off (QEMU 7.2's raspi3b and virt), an
# external abort on QEMU 10's raspi4b and under the firmware's map.
MACHINES = [
    ("raspi3b", lambda i: raspi3b(i), 2, "-fault"),
    ("raspi4b", lambda i: raspi4b(BUILD, i), 2, "-fault"),
    ("virt_uefi", lambda i: Uefi_disk(i).args(), 1, "-fault"),
    ("virt_a76", lambda i: virt_raw(i), 2, VIRT_PL011 + " -fault"),
]


def template_fault(name, command, el, cmdline):
    def test():
        b = Boot(command(image_of(TEMPLATE_ELF, cmdline)), "template -fault on " + name)
        b.wait_for("Kernel fault report: resetting\r\n")
        if b.wait_exit() != 0:
            raise Failure(b, "QEMU exit status (the report's reset did not end QEMU)")
        m = report(el, r"data abort \(EC 0x25\), [a-z ,0-9]+ \(FSC 0x[0-9a-f]+\)").search(b.text())
        if not m:
            raise Failure(b, "no report of a data abort at EL%d" % el)
        esr, elr, far, _ = (int(m.group(i), 16) for i in range(1, 5))
        if esr >> 26 != 0x25 or far != FAULT_ADDRESS:
            raise Failure(b, "ESR %x (class %#x) FAR %x: not the read of %#x" % (esr, esr >> 26, far, FAULT_ADDRESS))
        place = re.fullmatch(r"in the kernel at 0x([0-9a-f]+) as linked, in take_fault \+0x([0-9a-f]+)", m.group(5))
        s = symbols(TEMPLATE_ELF)
        if not place or int(place.group(1), 16) != s["take_fault"] + int(place.group(2), 16):
            raise Failure(b, "ELR's place %r is not in take_fault at %#x" % (m.group(5), s["take_fault"]))
        started = re.search(r"  Starting kernel kernel\.elf at ([0-9a-f]+)", b.text())
        if started and elr - int(started.group(1), 16) != int(place.group(1), 16) - s["_start"]:
            raise Failure(b, "ELR %x is not take_fault's place behind the entry the loader started" % elr)
    test.__name__ = "template_fault_" + name
    return test


ASM_KERNEL = r"""
#include "wz_kernel_asm.h"
  WZ_KERNEL_ENTRY kernel_main, 0x4000
  .text
  .globl kernel_main, stop_here
kernel_main:
  stp x29, x30, [sp, #-16]!
  %s
stop_here:
  brk #0x7
  WZ_KIP_BEGIN
  WZ_KIP_STRING "assembly kernel"
  WZ_KIP_END
  WZ_KERNEL_OPTIONS
"""


def asm_kernel(install):
    d = tempfile.mkdtemp(prefix="kfault-asm-")
    with open(os.path.join(d, "kernel.S"), "w") as f:
        f.write(ASM_KERNEL % ("WZ_FAULTS_INSTALL" if install else ""))
    elf = os.path.join(d, "asm.elf")
    subprocess.run(["aarch64-linux-gnu-gcc"] + kit_flags() + ["-T", "kit/template/kernel.ld", "-o", elf,
                    os.path.join(d, "kernel.S"), "kit/wz_faults.c"], check=True, cwd=TOP)
    return elf


def asm_kernel_fault():
    """The assembly kit's macro, the options record's UART (the mini UART), no symbol table: BRK
    (EC 0x3c, its immediate in ESR's low bits, IL set), ELR at the brk from _start."""
    elf = asm_kernel(True)
    b = Boot(raspi3b(image_of(elf, "")), "assembly kit kernel at a BRK")
    b.wait_for("Kernel fault report: resetting\r\n")
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    m = report(2, r"BRK instruction \(EC 0x3c\)").search(b.text())
    if not m or int(m.group(1), 16) != 0xF2000007:
        raise Failure(b, "no report of brk #7 (ESR f2000007)")
    s = symbols(elf)
    want = "at _start +%#x (a linked symbol table names the function: scripts/symbol-table.py --kernel)" % (
        s["stop_here"] - s["_start"])
    if m.group(5) != want or int(m.group(2), 16) - s["stop_here"] != 0x200000 - s["_start"]:
        raise Failure(b, "ELR %s, %r; expected %r" % (m.group(2), m.group(5), want))


def fault_inside_the_report():
    """The kernel's UART at 1 TiB: its first access faults, so does the report's, and the short
    line's; the third exception resets.  QEMU's log of exceptions taken: three data aborts into
    the kit's vectors at VBAR + 0x200, nothing more, and QEMU ends by the watchdog's reset."""
    d = tempfile.mkdtemp(prefix="kfault-nested-")
    log = os.path.join(d, "int.log")
    b = Boot(raspi3b(image_of(TEMPLATE_ELF, "-uart=pl011@0x10000000000"), extra=["-d", "int", "-D", log]),
             "template with its UART at 1 TiB")
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status (no reset)")
    with open(log, errors="replace") as f:
        taken = re.findall(r"Taking exception \d+ \[([^\]]+)\][^\n]*\n((?:\.\.\.[^\n]*\n)*)", f.read())
    kinds = [k for k, _ in taken]
    if kinds != ["Data Abort"] * 3:
        raise Failure(b, "exceptions taken: %s" % kinds)
    for _, lines in taken:
        pc = re.search(r"\.\.\.to EL2 PC 0x([0-9a-f]+) ", lines)
        far = re.search(r"\.\.\.with FAR 0x([0-9a-f]+)\n", lines)   # a PL011 register there
        if not far or int(far.group(1), 16) >> 12 != FAULT_ADDRESS >> 12 or not pc \
                or int(pc.group(1), 16) & 0x7ff != 0x200:
            raise Failure(b, "a data abort: %s" % lines)


def docs_kernel_symbols():
    """docs/kernel.md's lines as they stand: the template copied and built, then relinked with
    its symbol table; the copy's fault report names take_fault."""
    d = tempfile.mkdtemp(prefix="kfault-doc-")
    for name in ("kit", "kernel_interface", "server", "scripts", "example", "Makefile", "target.mk"):
        os.symlink(os.path.join(TOP, name), os.path.join(d, name))
    os.symlink(BUILD, os.path.join(d, "build"))
    for c in [c for c in doc_commands() if not c.startswith("make ")] + \
            doc_blocks.commands("kernel.md", "kernel-symbols"):
        r = subprocess.run(["bash", "-c", c], cwd=d, capture_output=True, text=True)
        if r.returncode:
            raise AssertionError("docs/kernel.md line %r: %s%s" % (c, r.stdout, r.stderr))
    elf = os.path.join(d, "my-kernel", "kernel.elf")
    b = Boot(raspi3b(image_of(elf, "-fault")), "docs/kernel.md's kernel with its symbol table")
    b.wait_for("Kernel fault report: resetting\r\n")
    m = report(2, r"data abort \(EC 0x25\), .*").search(b.text())
    if b.wait_exit() != 0 or not m or not re.fullmatch(r"in the kernel at 0x[0-9a-f]+ as linked, in take_fault "
                                                         r"\+0x[0-9a-f]+", m.group(5)):
        raise Failure(b, "no report naming take_fault")


RUN_QEMU = os.path.join(TOP, "scripts", "run-qemu.sh")


def silent_run_says_why():
    """The same kernel without the fault reports: its BRK goes to VBAR as the loader found it (0
    on raspi3b) and nothing more shows; make run's script says that the kernel started and
    printed nothing more, and how to find out."""
    r = subprocess.run([RUN_QEMU, "raspi3b", image_of(asm_kernel(False), "")], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=90, env=dict(os.environ, RUN_TIMEOUT="13"))
    hint = ("A fault in the kernel is silent unless it installs the kit's fault reports (wz_faults_install, "
            "docs/kernel.md); `make debug MACHINE=raspi3b RUN_IMAGE=...` shows where it is")
    # Once during the run (on a terminal, which has no time limit, the line that says it), then
    # at its end.
    want = ["run: the loader started the kernel kernel.elf at 00200000 10 s ago, and it printed nothing since.  "
            + hint,
            "run: no end after 13 s after the loader started the kernel kernel.elf at 00200000, which printed "
            "nothing more; QEMU stopped (RUN_TIMEOUT=0 waits without limit).  " + hint]
    if r.returncode != 4 or r.stderr.strip().splitlines()[-2:] != want:
        raise AssertionError("status %d, %r" % (r.returncode, r.stderr))


TESTS = [template_fault(*m) for m in MACHINES] + [asm_kernel_fault, fault_inside_the_report, silent_run_says_why,
                                                    docs_kernel_symbols]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
