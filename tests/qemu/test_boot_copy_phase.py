"""The raw entry's copy phase (identity map, MMU and caches on while the modules move and the
binaries load) as the kernel sees it: each raw path boots the example system once with the
phase and once with "-nommu"; both must pass the kernel's checks of every copied byte, and the
kernel must find MMU and caches off and the translation and FP/SIMD controls of its level
exactly as in the boot that never turned the MMU on.  On raspi3b the loader also runs below an
EL3 monitor that enters it with non-reset values in the EL2 controls and must see each of them
unchanged at the kernel's entry.  (QEMU models no caches, so a missing clean cannot show here;
the order of the steps is checked by test_boot_mmu_sequence.py.)"""
import os
import re
import sys

import bare_program
from qemu_harness import Boot, Failure, raspi3b, run_tests, virt_raw
from test_boot_example import (EX, EXAMPLE_MODULES, PASSED, build_image, check_report,
                               manifest_lines)

ENTRY_STATE = re.compile(r"entry state: sctlr 0x([0-9a-f]+) tcr 0x[0-9a-f]+ mair 0x[0-9a-f]+ "
                         r"ttbr0 0x[0-9a-f]+ c(?:ptr|pacr) 0x[0-9a-f]+")
SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12


def entry_state(b, expect_fdt):
    check_report(b, EXAMPLE_MODULES, expect_fdt)
    m = ENTRY_STATE.search(b.text())
    if not m:
        raise Failure(b, "no entry state line")
    if int(m.group(1), 16) & (SCTLR_M | SCTLR_C | SCTLR_I):
        raise Failure(b, "MMU or caches on at the kernel entry")
    return m.group(0)


def boot(machine, manifest, option, name):
    image = build_image(manifest + option.replace("-", "_"), manifest_lines(manifest, option))
    b = Boot(machine(image), name)
    b.wait_for(PASSED)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    return b


def same_entry_state(machine, manifest, what, expect_fdt=False):
    on = boot(machine, manifest, "", what + ", copy phase")
    off = boot(machine, manifest, "-nommu", what + ", -nommu")
    if entry_state(on, expect_fdt) != entry_state(off, expect_fdt):
        raise Failure(on, "entry state %r differs from the -nommu boot's %r"
                      % (entry_state(on, expect_fdt), entry_state(off, expect_fdt)))


def raspi3b_copy_phase():
    same_entry_state(raspi3b, "example", "raspi3b (Cortex-A53, EL2)")


def rpi5_path_copy_phase():
    same_entry_state(virt_raw, "virt-a76", "Raspberry Pi 5 path on virt (Cortex-A76, EL2)",
                     expect_fdt=True)


def rpi5_path_el1_copy_phase():
    # At EL1 the phase takes the other registers: TCR_EL1 with two ranges, CPACR_EL1.
    same_entry_state(lambda image: virt_raw(image, el2=False), "virt-a76",
                     "Raspberry Pi 5 path on virt (Cortex-A76, EL1)", expect_fdt=True)


MONITOR_STATE = re.compile(r"hcr (\S+) cptr (\S+) cpacr (\S+) sctlr (\S+) tcr (\S+) mair (\S+) "
                           r"ttbr0 (\S+)")
KERNEL_STATE = re.compile(r"entry state: sctlr (\S+) tcr (\S+) mair (\S+) ttbr0 (\S+) (cptr|cpacr) (\S+)")


def non_reset_controls_kept(el):
    # The monitor (tests/qemu/entry_monitor) enters the loader at EL2 or EL1 with HCR_EL2,
    # CPTR_EL2, CPACR_EL1 and the level's SCTLR, TCR, MAIR and TTBR0 set to values no reset
    # gives, and reports them at each trapped access of CPTR_EL2 or CPACR_EL1: the loader's (the
    # copy phase) and the kernel's first, which reads the FP/SIMD control for its entry-state
    # line before it changes anything.
    monitor = bare_program.build(os.path.join(sys.argv[1], "entry-monitor"), "entry_monitor",
                                 [os.path.join(bare_program.HERE, "entry_monitor", f)
                                  for f in ("start.S", "monitor.cc")])[:-4] + ".elf"
    image = os.path.join(EX, "bootstrap.efi")
    b = Boot(raspi3b(monitor, extra=["-device", "loader,file=%s,addr=0x80000" % image,
                                     "-device", "loader,addr=0x3c0ff000,data=%d,data-len=4" % el]),
             "raspi3b below an EL3 monitor, non-reset controls at EL%d" % el)
    b.wait_for(PASSED)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    text = b.text().replace("\r", "")
    entered = re.search(r"^monitor: entered at EL%d with (.*)$" % el, text, re.M)
    kernel_at = re.search(r"Starting kernel \S+ at ([0-9a-f]+)", text)
    traps = re.findall(r"^monitor: trap at 0x([0-9a-f]+): (.*)$", text, re.M)
    if not entered or not kernel_at:
        raise Failure(b, "no monitor entry line or no kernel start")
    if not any(int(elr, 16) < int(kernel_at.group(1), 16) for elr, _ in traps):
        raise Failure(b, "the loader never touched its FP/SIMD control: the copy phase did not run")
    at_kernel = [state for elr, state in traps if int(elr, 16) >= int(kernel_at.group(1), 16)]
    if not at_kernel:
        raise Failure(b, "no trap of the kernel's read of its FP/SIMD control")
    names = ("hcr", "cptr", "cpacr", "sctlr", "tcr", "mair", "ttbr0")
    before = dict(zip(names, (int(v, 16) for v in MONITOR_STATE.search(entered.group(1)).groups())))
    after = dict(zip(names, (int(v, 16) for v in MONITOR_STATE.search(at_kernel[0]).groups())))
    changed = ["%s %#x -> %#x" % (n, before[n], after[n]) for n in names if before[n] != after[n]]
    kernel = KERNEL_STATE.search(text)
    if not kernel:
        raise Failure(b, "no entry state line")
    g = kernel.groups()
    seen = dict(zip(("sctlr", "tcr", "mair", "ttbr0", g[4]), (int(v, 16) for v in g[:4] + g[5:])))
    changed += ["kernel's %s %#x, not %#x" % (n, v, before[n]) for n, v in seen.items()
                if v != before[n]]
    if changed:
        raise Failure(b, "controls changed by the boot: " + ", ".join(changed))


def raspi3b_non_reset_controls_kept_el2():
    non_reset_controls_kept(2)


def raspi3b_non_reset_controls_kept_el1():
    non_reset_controls_kept(1)


TESTS = [raspi3b_copy_phase, rpi5_path_copy_phase, rpi5_path_el1_copy_phase,
         raspi3b_non_reset_controls_kept_el2, raspi3b_non_reset_controls_kept_el1]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
