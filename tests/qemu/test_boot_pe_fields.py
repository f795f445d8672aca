"""PE fields that UEFI firmware does not read: AAVMF starts the example with SizeOfCode,
BaseOfCode or SizeOfInitializedData changed, and it boots; bootimage verify says ok with a
warning naming the field, not a fault.
"""
import os
import subprocess
import sys
import tempfile

from qemu_harness import Boot, Failure, Uefi_disk, run_tests

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
EXAMPLE = os.path.join(BUILD, "example", "bootstrap.efi")  # the example image, for every board and firmware
PASSED = "example kernel: all checks passed"


def optional_header(data):
    """The PE32+ optional header's file offset: 24 bytes behind "PE\\0\\0", whose offset is at 0x3c."""
    return int.from_bytes(data[0x3c:0x40], "little") + 24


# (name, the field's offset in the optional header, the value written, verify's warning)
FIELDS = [
    ("size_of_code", 4, 0x10, "PE: SizeOfCode is 0x10"),
    ("base_of_code", 20, 0x3000, "PE: BaseOfCode is 0x3000"),
    ("size_of_initialized_data", 8, 0x1234, "PE: SizeOfInitializedData is 0x1234"),
    ("size_of_initialized_data_0", 8, 0, "PE: SizeOfInitializedData is 0x0"),
]


def field_case(name, offset, value, warning):
    def test():
        with open(EXAMPLE, "rb") as f:
            data = bytearray(f.read())
        at = optional_header(data) + offset
        data[at:at + 4] = value.to_bytes(4, "little")
        with tempfile.NamedTemporaryFile(suffix=".efi") as f:
            f.write(data)
            f.flush()
            r = subprocess.run([BOOTIMAGE, "verify", f.name], capture_output=True, text=True, timeout=120)
            if r.returncode != 0 or "warning: " + warning not in r.stdout or not r.stdout.endswith(": ok\n"):
                raise RuntimeError("bootimage verify on %s: status %d, no warning %r and ok:\n%s%s"
                                   % (name, r.returncode, warning, r.stdout, r.stderr))
            disk = Uefi_disk(f.name)
        try:
            b = Boot(disk.args(extra=("-nic", "none")), "%s changed, under AAVMF" % name)
            b.wait_for(PASSED)
            if b.wait_exit() != 0:
                raise Failure(b, "QEMU exit status")
        finally:
            disk.remove()
    test.__name__ = "firmware_starts_other_" + name
    return test


TESTS = [field_case(*f) for f in FIELDS]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
