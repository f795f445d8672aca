"""A core no board file knows, under the raw entry (QEMU's virt with a Cortex-A57 at EL2 and at
EL1): the Raspberry Pi 3/4 platform stops its start with "Unexpected CPU type" before any
console exists.  The boot must not end in silence: the firmware's device tree names the
console (the virt PL011) and the PSCI conduit (SMC at EL2, HVC at EL1), so one line appears on
that console and the reset through that conduit ends QEMU."""
import os
import re
import shutil
import sys
import tempfile

from qemu_harness import Boot, Failure, run_tests, virt_raw
from test_boot_example import build_image, manifest_lines

LINE = "\r\nThe boot stopped before a console existed: resetting\r\n"


def unknown_core(el2):
    def test():
        image = build_image("unknown-core", manifest_lines("virt-a76"))
        d = tempfile.mkdtemp(prefix="unknown-core-")
        try:
            log = os.path.join(d, "exceptions.log")
            b = Boot(virt_raw(image, cpu="cortex-a57", el2=el2, extra=["-d", "int", "-D", log]),
                     "Cortex-A57 on virt at EL%d" % (2 if el2 else 1), timeout=60)
            if b.wait_exit() != 0:
                raise Failure(b, "QEMU exit status")
            with open(log, errors="replace") as f:
                taken = re.findall(r"Taking exception \d+ \[([^\]]+)\]", f.read())
        finally:
            shutil.rmtree(d, ignore_errors=True)
        if not b.text().endswith(LINE):
            raise Failure(b, "the line on the device tree's console")
        if taken != ["Secure Monitor Call" if el2 else "Hypervisor Call"]:
            raise Failure(b, "exceptions taken: %s (only the PSCI reset's)" % taken)
    test.__name__ = "unknown_core_el%d" % (2 if el2 else 1)
    return test


TESTS = [unknown_core(True), unknown_core(False)]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
