"""The kernel kit's template kernel, built by make with the kit alone, boots on the Raspberry Pi
3 and 4 models: it says hello on the UART its options record describes, with what its kernel
info page holds, and resets the board, which ends QEMU.
"""
import os
import re
import subprocess
import sys

from qemu_harness import Boot, Failure, raspi3b, raspi4b, run_tests

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
IMAGE = os.path.join(BUILD, "kit", "template", "template.efi")
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
HELLO = re.compile(r"\r\ntemplate kernel: hello at EL2, platform rpi, (\d+) memory descriptors, "
                   r"module info block at 0x([0-9a-f]+)\r\ntemplate kernel: resetting\r\n")


def boot_template(args, name):
    b = Boot(args, name)
    b.wait_for("  Starting kernel kernel.elf at 00200000\r\n")
    b.wait_for("template kernel: resetting\r\n")
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    m = HELLO.search(b.text())
    if not m:
        raise Failure(b, "no hello line from the template kernel")
    # RAM, the spin page, the module info block, the kernel itself: at least four descriptors;
    # the block is where the loader said it put it.
    if int(m.group(1)) < 4:
        raise Failure(b, "%s memory descriptors" % m.group(1))
    if not re.search(r"\[ +%s, +[0-9a-f]+\] \{ +[0-9a-f]+\} Root +mbi_rt" % m.group(2), b.text()):
        raise Failure(b, "the module info block's address is not the .mbi_rt region's")


def template_verifies():
    r = subprocess.run([BOOTIMAGE, "verify", IMAGE], capture_output=True, text=True)
    if r.returncode != 0 or r.stdout != IMAGE + ": ok\n":
        raise AssertionError("bootimage verify: %s%s" % (r.stdout, r.stderr))


def template_raspi3b():
    boot_template(raspi3b(IMAGE), "template kernel on raspi3b")


def template_raspi4b():
    boot_template(raspi4b(BUILD, IMAGE), "template kernel on raspi4b (QEMU 10)")


TESTS = [template_raspi3b, template_raspi4b]

if __name__ == "__main__":
    template_verifies()
    sys.exit(run_tests(TESTS))
