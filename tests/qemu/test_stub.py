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


def uefi_stub_stops_and_resets(stub):
    disk = Uefi_disk(stub)
    try:
        b = Boot(disk.args(), "stub, UEFI entry on virt", timeout=120)
        b.wait_for("EFI Wz::Bootstrap")
        # The stop as on the raw entry, on the firmware's console (which shows the prompt's
        # escape bytes as '?'); the reset goes through the firmware.  What must not happen is a
        # processor exception reported by the firmware.
        b.wait_for("bootstrap ELF file post-processing did not run\r\n")
        b.wait_for("Key press reboots...")
        b.quiet_for(1, ["Synchronous Exception", "X64 Exception", "Exception Type", "Rebooting."])
        b.send("x")
        b.wait_for("Rebooting.\r\n")
        status = b.wait_exit()
        if status != 0:
            raise Failure(b, "QEMU exit status %d after the firmware's reset" % status)
        if any(e in b.text() for e in ("Synchronous Exception", "X64 Exception", "Exception Type")):
            raise Failure(b, "the firmware reported a processor exception")
    finally:
        disk.remove()


if __name__ == "__main__":
    stub = sys.argv[1]
    raw_stub_stops_and_resets(stub)
    print("PASS stub raw entry: post-processing message, key prompt, watchdog reset")
    uefi_stub_stops_and_resets(stub)
    print("PASS stub UEFI entry: banner, post-processing message, key prompt, reset, no exception")
