"""Boots images in QEMU and talks to them over the serial line.

A boot is a list of steps: wait for a text, then optionally send keys.  The boot ends when QEMU
exits by itself (watchdog or PSCI reset with -no-reboot); the timeout is only a safety net.

How to use the pieces (each test file gets the build folder as its first argument):

    b = Boot(raspi3b(image), "name")            # QEMU 7.2 (the machine's own), raw entry
    b = Boot(raspi4b(build, image), "name")     # QEMU 10 (unpacked by set-up), raw entry
    b.wait_for("text"); b.send("keys"); status = b.wait_exit()

  The machines' command lines come from scripts/qemu_machines.py (the table make run and the
  bench use too); raspi3b, raspi4b, virt_raw, Uefi_disk.args and uboot_raspi call it.  QEMU 10
  runs through scripts/qemu10.sh (its own loader, libraries and modules, -nodefaults -audio
  none): with -nodefaults nothing is there unless named, so every -serial and -drive is given.

  Device trees of Debian's kernels and Debian's U-Boot builds, fetched by set-up:
    dtb(build, "bcm2837-rpi-3-b") / "bcm2711-rpi-4-b" (Debian 12) / "bcm2712-rpi-5-b" (Debian 13)
    uboot_bin(build, "rpi_3" | "rpi_4" | "rpi_arm64", debian=12 | 13)  (U-Boot 2023.01 | 2025.01)

  U-Boot as the previous stage, with nothing typed (raspi3b: U-Boot 2023.01 on QEMU 7.2,
  raspi4b: U-Boot 2025.01 on QEMU 10, both with the real device tree; UBOOT_MACHINES):
    env = uboot_env("fatload mmc 0:1 ${kernel_addr_r} boot.img; "
                    "booti ${kernel_addr_r} - ${fdt_addr}", uboot_binary(build, "raspi3b"))
    card = Sd_card({"boot.img": image, "EFI/BOOT/BOOTAA64.EFI": image}, env=env)
    try:
        b = Boot(uboot_raspi(build, "raspi3b", card), "name")
        b.wait_for(...); status = b.wait_exit()
    finally:
        card.remove()
  uboot_env(bootcmd, binary) is U-Boot's own default environment of that build (so
  ${kernel_addr_r}, ${fdt_addr_r} and the distro boot commands stay) with bootdelay=-2 (no
  countdown, no key read), an empty preboot (the default one enumerates PCI and USB) and the
  given bootcmd; ${fdt_addr} is the tree QEMU handed over.  A card without env leaves U-Boot's
  default boot: the removable-media path EFI/BOOT/BOOTAA64.EFI after a 2 s countdown.  U-Boot's
  console is the mini UART on both machines; "Starting kernel ..." is its last line before booti
  jumps, "Booting /efi\\boot\\bootaa64.efi" (2023.01) before a removable-media start.
"""
import concurrent.futures
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "scripts"))
import qemu_machines  # noqa: E402  (the machines' command lines, shared with make run and the bench)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
import sdcard  # noqa: E402  (the SD card writer of make sdcard)

# The boots the test running on this thread has started (run_tests sets it up), so that a test
# that ends on an unexpected error leaves no QEMU running behind it.
_test_boots = threading.local()


class Boot:
    def __init__(self, args, name, timeout=120, echo=None):
        self.name = name
        self.args = args
        self.timeout = timeout
        self.out = b""
        self.echo = echo if echo is not None else os.environ.get("QEMU_ECHO") == "1"
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.deadline = time.monotonic() + timeout
        getattr(_test_boots, "boots", []).append(self)

    def _read_some(self, until):
        left = min(until, self.deadline) - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], left)
        if not ready:
            return False
        data = os.read(self.proc.stdout.fileno(), 65536)
        if not data:
            return False
        if self.echo:
            sys.stdout.buffer.write(data)
            sys.stdout.flush()
        self.out += data
        return True

    def text(self):
        return self.out.decode("latin-1")

    def wait_for(self, needle, within=None):
        """Reads until needle appears; fails the boot on timeout or QEMU exit."""
        until = time.monotonic() + (within or self.timeout)
        while needle.encode("latin-1") not in self.out:
            if not self._read_some(until):
                raise Failure(self, "did not see %r" % needle)
        return True

    def send(self, keys):
        self.proc.stdin.write(keys.encode("latin-1"))
        self.proc.stdin.flush()

    def wait_exit(self):
        """Reads until QEMU exits by itself; returns its exit status."""
        while self.proc.poll() is None:
            if not self._read_some(self.deadline) and time.monotonic() >= self.deadline:
                raise Failure(self, "QEMU did not exit by itself")
        while self._read_some(time.monotonic() + 0.2):
            pass
        return self.proc.returncode

    def quiet_for(self, seconds, bad):
        """Reads for a while, failing if any text of bad appears (a crash shows no exit)."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            self._read_some(until)
            for b in bad:
                if b.encode("latin-1") in self.out:
                    raise Failure(self, "saw %r" % b)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Failure(Exception):
    def __init__(self, boot, why):
        boot.kill()
        super().__init__("%s: %s\n----- serial output -----\n%s\n-------------------------"
                         % (boot.name, why, boot.text()))


def run_tests(tests):
    """Runs test functions (only those QEMU_TESTS names, when set) side by side, QEMU_JOBS at a
    time (default 4: each boot is its own QEMU); prints PASS or FAIL per test in list order and
    returns the exit status."""
    only = os.environ.get("QEMU_TESTS")
    chosen = [t for t in tests if not only or t.__name__ in only.split(",")]

    def outcome(t):
        _test_boots.boots = []
        try:
            t()
            return "PASS %s" % t.__name__, False
        except Failure as e:
            return "FAIL %s %s" % (t.__name__, e), True
        except Exception:  # a fault of the test itself (a tool that failed, a line not found)
            return "FAIL %s\n%s" % (t.__name__, traceback.format_exc()), True
        finally:
            for b in _test_boots.boots:
                b.kill()

    jobs = max(1, int(os.environ.get("QEMU_JOBS", "4")))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(outcome, chosen))
    for line, _ in results:
        print(line)
    return 1 if any(failed for _, failed in results) else 0


def raspi3b(image, dtb=None, extra=()):
    return qemu_machines.command("raspi3b", kernel=image, dtb=dtb, extra=extra)


def build_folder(build):
    return os.path.abspath(build)


def top_folder(build):
    """The checkout the build folder is in (its scripts start set-up's QEMU 10)."""
    return os.path.dirname(build_folder(build))


def raspi4b(build, image, dtb=None, extra=()):
    """Raw entry on QEMU 10's Raspberry Pi 4 model; the mini UART is the second serial port."""
    return qemu_machines.command("raspi4b", kernel=image, dtb=dtb, extra=extra,
                                 top=top_folder(build))


def dtb(build, name):
    """A Raspberry Pi device tree of Debian's arm64 kernel, unpacked by set-up."""
    return os.path.join(build_folder(build), "dtb", name + ".dtb")


def uboot_bin(build, config, debian=12):
    """Debian's U-Boot for the Raspberry Pi: config rpi_3, rpi_4 or rpi_arm64."""
    return os.path.join(build_folder(build), "uboot", str(debian), config, "u-boot.bin")


# The U-Boot build and device tree each machine boots with, and its QEMU.
UBOOT_MACHINES = {
    "raspi3b": ("rpi_3", 12, "bcm2837-rpi-3-b"),
    "raspi4b": ("rpi_4", 13, "bcm2711-rpi-4-b"),
}


def uboot_binary(build, machine, debian=None):
    """The U-Boot build a machine boots with (UBOOT_MACHINES), or Debian debian's of it."""
    config, default_debian, _ = UBOOT_MACHINES[machine]
    return uboot_bin(build, config, debian or default_debian)


def uboot_raspi(build, machine, card, debian=None, extra=()):
    """U-Boot on raspi3b (QEMU 7.2) or raspi4b (QEMU 10) with the real device tree and the card."""
    binary = uboot_binary(build, machine, debian)
    tree = UBOOT_MACHINES[machine][2]
    return qemu_machines.command(machine, kernel=binary, dtb=dtb(build, tree),
                                 drives=["if=sd,format=raw,file=" + card.path], extra=extra,
                                 top=top_folder(build))


def uboot_default_env(binary):
    """The default environment compiled into a U-Boot binary, as (name, value) pairs in order.

    It is the run of NUL-terminated "name=value" strings around "bootcmd=" that ends in two NULs.
    """
    with open(binary, "rb") as f:
        data = f.read()
    at = data.find(b"\0bootcmd=")
    if at < 0:
        raise RuntimeError("%s: no default environment found" % binary)
    entry = re.compile(rb"[A-Za-z_][A-Za-z0-9_.]*=[\x20-\x7e\t\n]*")
    start = at + 1
    while True:  # back over the entries in front of bootcmd
        before = data.rfind(b"\0", 0, start - 1)
        if before < 0 or not entry.fullmatch(data[before + 1:start - 1]):
            break
        start = before + 1
    end = data.find(b"\0\0", at + 1)
    pairs = []
    for item in data[start:end].split(b"\0"):
        if not entry.fullmatch(item):
            raise RuntimeError("%s: default environment entry %r" % (binary, item))
        name, _, value = item.decode("latin-1").partition("=")
        pairs.append((name, value))
    return pairs


# The environment size of Debian's Raspberry Pi U-Boot builds (the uboot.env file's size).
UBOOT_ENV_SIZE = 0x4000


def uboot_env(bootcmd, binary=None, extra=None, size=UBOOT_ENV_SIZE):
    """A uboot.env: CRC-32 of the data, then NUL-separated name=value pairs, padded to size.

    It starts from binary's default environment when given (keeps the load addresses and the
    distro boot commands), then sets bootdelay=-2, an empty preboot, bootcmd and extra.
    """
    env = dict(uboot_default_env(binary)) if binary else {}
    env.update({"bootdelay": "-2", "preboot": "", "bootcmd": bootcmd})
    env.update(extra or {})
    data = b"".join(("%s=%s" % kv).encode("latin-1") + b"\0" for kv in sorted(env.items())) + b"\0"
    if len(data) > size - 4:
        raise ValueError("environment of %d bytes does not fit %d" % (len(data), size))
    data = data.ljust(size - 4, b"\0")
    return struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF) + data


class Sd_card:
    """An SD card image: a power-of-two size, an MBR with one FAT partition holding files.

    files maps a path on the card ("EFI/BOOT/BOOTAA64.EFI") to a host file or to bytes; env, when
    given, is written as uboot.env.  The size is the smallest power of two of at least 32 MiB
    that holds the files with room to spare, or size_mb.
    """
    START = 2048  # sectors before the partition (1 MiB)

    def __init__(self, files, env=None, size_mb=None):
        self.dir = tempfile.mkdtemp(prefix="sd-")
        self.path = os.path.join(self.dir, "sd.img")
        files = dict(files)
        if env is not None:
            files["uboot.env"] = env
        contents = {}
        for name, content in files.items():
            if not isinstance(content, bytes):
                with open(content, "rb") as f:
                    content = f.read()
            contents[name] = content
        payload = sum(len(v) for v in contents.values())
        if size_mb is None:
            size_mb = 32
            while size_mb << 20 < payload * 5 // 4 + (8 << 20):
                size_mb *= 2
        size = size_mb << 20
        # FAT16 up to 512 MiB, FAT32 above.
        sdcard.write_fat_card(self.path, contents, size, fat32=size // 512 - self.START > (1 << 20),
                              serial=0x5D0C0A2D, start=self.START)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def virt_raw(image, cpu=None, mem=None, extra=(), el2=True):
    """Raw entry on the virt machine at EL2 with SMC PSCI: the Raspberry Pi 5 path (with
    el2=False at EL1, PSCI through HVC)."""
    return qemu_machines.command("virt-a76", kernel=image, cpu=cpu, mem=mem,
                                 virtualization=el2, extra=extra)


class Uefi_disk(qemu_machines.Uefi_disk):
    """A FAT image holding the loader as EFI/BOOT/BOOTAA64.EFI, and private firmware copies, in
    a temporary folder of its own."""

    def __init__(self, image, variables=qemu_machines.AAVMF_VARS):
        self.dir = tempfile.mkdtemp(prefix="uefi-")
        super().__init__(image, self.dir, variables)

    def args(self, cpu=None, mem=None, extra=(), virtualization=False):
        return qemu_machines.command("virt-uefi", disk=self, cpu=cpu, mem=mem,
                                     virtualization=True if virtualization else None,
                                     extra=extra)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
