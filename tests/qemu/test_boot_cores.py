"""The other cores, on every path: the example kernel starts each core the way the kernel
contract says for its board and prints what each core reported from its first instructions.

Expected values: four cores on each machine (raspi3b and raspi4b have four, the virt boots are
given -smp 4), MPIDR_EL1 = 0x80000000 | n (bit 31 is RES1, Aff0 numbers QEMU's cores), every
core at the boot core's exception level.
"""
import os
import re
import subprocess
import sys

from qemu_harness import Boot, Failure, Uefi_disk, raspi3b, raspi4b, run_tests, virt_raw

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
EX = os.path.join(BUILD, "example")
PASSED = "example kernel: all checks passed"
SMP4 = ("-smp", "4")

# name, image, how to start QEMU for it, exception level, how the kernel starts the cores
MACHINES = [
    ("raspi3b", "bootstrap.efi", lambda image: raspi3b(image), 2, "spin table"),
    ("raspi4b", "bootstrap.efi", lambda image: raspi4b(BUILD, image), 2, "spin table"),
    # One host thread running the cores in turn, as the bench boots: a started core must get
    # its turn while the boot core waits for it.  The bench's images with large modules fail
    # the same way as this one when the boot core's wait does not yield, so this one stands
    # for them.
    ("raspi3b_icount", "bootstrap.efi",
     lambda image: raspi3b(image, extra=("-icount", "shift=0,sleep=off")), 2, "spin table"),
    ("virt_a76_rpi5_path", "virt-a76.efi", lambda image: virt_raw(image, extra=SMP4), 2, "PSCI SMC"),
    ("virt_uefi_el1", "bootstrap.efi", None, 1, "PSCI HVC"),
    ("virt_uefi_el2", "bootstrap.efi", None, 2, "PSCI SMC"),
]


def check_cores(b, el, method):
    text = b.text()
    cores = re.findall(r"core 0x([0-9a-f]+): mpidr 0x([0-9a-f]+) EL(\d)", text)
    want = [("%08x" % n, "%08x" % (0x80000000 | n), str(el)) for n in range(4)]
    if cores != want:
        raise Failure(b, "core reports %s, expected %s" % (cores, want))
    if "cores: 4 reported, started by %s\r\n" % method not in text:
        raise Failure(b, "the kernel's summary does not say four cores by %s" % method)


def cores_test(name, image, machine, el, method):
    def test():
        path = os.path.join(EX, image)
        disk = None
        if machine is None:
            disk = Uefi_disk(path)
            args = disk.args(extra=SMP4, virtualization=el == 2)
        else:
            args = machine(path)
        try:
            b = Boot(args, "other cores on " + name)
            b.wait_for(PASSED)
            if b.wait_exit() != 0:
                raise Failure(b, "QEMU exit status")
        finally:
            if disk:
                disk.remove()
        check_cores(b, el, method)

    test.__name__ = "cores_" + name
    return test


def spin_release_wakes_the_core():
    """QEMU's WFE does not wait for an event, so a boot cannot show a missing SEV: the object
    code of the example kernel and of the kit's template must clean the written release word to
    the point of coherency, complete that (DSB), and then send the event."""
    for elf in (os.path.join(EX, "kernel.elf"), os.path.join(BUILD, "kit", "template", "kernel.elf")):
        code = subprocess.run(["aarch64-linux-gnu-objdump", "-d", elf],
                              check=True, capture_output=True, text=True, timeout=120).stdout
        if not re.search(r"\tdc\tcivac, x\d+\n.*\tdsb\tsy\n.*\tsev\n", code):
            raise AssertionError("no DC CIVAC, DSB SY, SEV sequence in " + elf)


TESTS = [cores_test(*m) for m in MACHINES] + [spin_release_wakes_the_core]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
