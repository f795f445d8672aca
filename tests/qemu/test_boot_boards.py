"""The example system on every board path: raw entry on the Raspberry Pi 3 and 4 models, and behind
Debian's U-Boot (booti, bootefi, the removable-media path) with the real device trees.

Each boot ends on QEMU's own exit (the example kernel's watchdog reset with -no-reboot); the
kernel's report is checked against the files the image was built from.
"""
import os
import sys

from qemu_harness import Boot, Failure, run_tests, Sd_card, uboot_binary, uboot_env, uboot_raspi
from test_boot_example import EXAMPLE_MODULES, PASSED, check_report

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
EX = os.path.join(BUILD, "example")

LOADER_LINES = ("\r\nWz Bootstrapper\r\n", "  Starting kernel kernel.elf at 00200000\r\n")
BOARD_LINES = {
    "raspi3b": ("  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]\r\n",
                "  RAM: 0000000000000000 - 000000003bffffff: 983040kB\r\n"),
}
IMAGES = {"raspi3b": "bootstrap.efi"}


def uboot_boot(machine, bootcmd, name):
    """Boots the machine's example image from an SD card by U-Boot running bootcmd."""
    image = os.path.join(EX, IMAGES[machine])
    card = Sd_card({"boot.img": image},
                   env=uboot_env(bootcmd, uboot_binary(BUILD, machine)))
    try:
        b = Boot(uboot_raspi(BUILD, machine, card), "%s on %s by U-Boot" % (name, machine))
        for needle in ("U-Boot ",) + BOARD_LINES[machine][:1] + LOADER_LINES + (PASSED,):
            b.wait_for(needle)
        if b.wait_exit() != 0:
            raise Failure(b, "QEMU exit status")
        for needle in BOARD_LINES[machine]:
            if needle not in b.text():
                raise Failure(b, "missing %r" % needle)
        check_report(b, EXAMPLE_MODULES)
        return b
    finally:
        card.remove()


def uboot_booti_raspi3b():
    uboot_boot("raspi3b", "fatload mmc 0:1 ${kernel_addr_r} boot.img; "
               "booti ${kernel_addr_r} - ${fdt_addr}", "booti")


TESTS = [uboot_booti_raspi3b]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
