"""The loader without a boot image, on both entries: it must stop the way a boot stops."""
import sys
from qemu_harness import Boot, Failure, Uefi_disk, raspi3b

KEY_PROMPT = "\n\x1b[1mKey press reboots...\x1b[m"


def raw_stub_stops_and_resets(stub):
    b = Boot(raspi3b(stub), "stub, raw entry on raspi3b", timeout=60)
    b.wait_for("bootstrap ELF file post-processing did not run\r\n\r\n\x1b[1mKey press reboots...\x1b[m\r\n")
    if "Rebooting." in b.text():
        raise Failure(b, "rebooted without waiting for a key")
    b.send("x")
    b.wait_for("Rebooting.\r\n\r\n")
    status = b.wait_exit()
    if status != 0:
        raise Failure(b, "QEMU exit status %d after the watchdog reset" % status)


def uefi_stub_prints_banner(stub):
    disk = Uefi_disk(stub)
    try:
        b = Boot(disk.args(), "stub, UEFI entry on virt", timeout=120)
        b.wait_for("EFI Wz::Bootstrap")
        # The Raspberry Pi 4 UART lies in RAM on this machine, so the rest of the boot is not
        # seen; what must not happen is a processor exception reported by the firmware.
        b.quiet_for(3, ["Synchronous Exception", "X64 Exception", "Exception Type"])
        b.kill()
    finally:
        disk.remove()


if __name__ == "__main__":
    stub = sys.argv[1]
    raw_stub_stops_and_resets(stub)
    print("PASS stub raw entry: post-processing message, key prompt, watchdog reset")
    uefi_stub_prints_banner(stub)
    print("PASS stub UEFI entry: banner, no exception")
