"""The raw entry's copy phase (identity map, MMU and caches on while the modules move and the
binaries load) as the kernel sees it: each raw path boots the example system once with the
phase and once with "-nommu"; both must pass the kernel's checks of every copied byte, and the
kernel must find MMU and caches off and the translation and FP/SIMD controls of its level
exactly as in the boot that never turned the MMU on.  (QEMU models no caches, so a missing
clean cannot show here; the order of the steps is checked by the host tests.)"""
import os
import re
import sys
from qemu_harness import Boot, Failure, raspi3b, run_tests, virt_raw
from test_boot_example import EXAMPLE_MODULES, PASSED, build_image, check_report, manifest_lines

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


def boot(machine, manifest, option, name, kernel_options=()):
    image = build_image(manifest + option.replace("-", "_"),
                        manifest_lines(manifest, option, kernel_options))
    b = Boot(machine(image), name)
    b.wait_for(PASSED)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    return b


def same_entry_state(machine, manifest, what, expect_fdt=False, kernel_options=()):
    on = boot(machine, manifest, "", what + ", copy phase", kernel_options)
    off = boot(machine, manifest, "-nommu", what + ", -nommu", kernel_options)
    if entry_state(on, expect_fdt) != entry_state(off, expect_fdt):
        raise Failure(on, "entry state %r differs from the -nommu boot's %r"
                      % (entry_state(on, expect_fdt), entry_state(off, expect_fdt)))


def raspi3b_copy_phase():
    same_entry_state(raspi3b, "raspi3b", "raspi3b (Cortex-A53, EL2)")


def rpi5_path_copy_phase():
    same_entry_state(virt_raw, "virt-a76", "Raspberry Pi 5 path on virt (Cortex-A76, EL2)",
                     expect_fdt=True)


def rpi5_path_el1_copy_phase():
    # At EL1 the phase takes the other registers: TCR_EL1 with two ranges, CPACR_EL1.
    same_entry_state(lambda image: virt_raw(image, el2=False), "virt-a76",
                     "Raspberry Pi 5 path on virt (Cortex-A76, EL1)", expect_fdt=True,
                     kernel_options=["-reset=psci-hvc"])


TESTS = [raspi3b_copy_phase, rpi5_path_copy_phase, rpi5_path_el1_copy_phase]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
