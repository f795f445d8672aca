"""Boots images in QEMU and talks to them over the serial line.

A boot is a list of steps: wait for a text, then optionally send keys.  The boot ends when QEMU
exits by itself (watchdog or PSCI reset with -no-reboot); the timeout is only a safety net.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"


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


def raspi3b(image, dtb=None, extra=()):
    args = ["qemu-system-aarch64", "-M", "raspi3b", "-kernel", image, "-serial", "null",
            "-serial", "stdio", "-display", "none", "-monitor", "none", "-no-reboot"]
    if dtb:
        args += ["-dtb", dtb]
    return args + list(extra)


def virt_raw(image, cpu="cortex-a76", mem="66G", extra=()):
    """Raw entry on the virt machine at EL2 with SMC PSCI: the Raspberry Pi 5 path."""
    return ["qemu-system-aarch64", "-M", "virt,virtualization=on,memory-backend=m0", "-cpu", cpu,
            "-m", mem, "-object", "memory-backend-ram,id=m0,size=%s,reserve=off" % mem,
            "-kernel", image, "-serial", "stdio", "-display", "none", "-monitor", "none",
            "-no-reboot"] + list(extra)


class Uefi_disk:
    """A FAT image holding the loader as EFI/BOOT/BOOTAA64.EFI, and private firmware copies."""

    def __init__(self, image):
        self.dir = tempfile.mkdtemp(prefix="uefi-")
        self.fat = os.path.join(self.dir, "fat.img")
        self.vars = os.path.join(self.dir, "vars.fd")
        size_mb = max(40, os.path.getsize(image) // (1 << 20) * 2 + 40)
        with open(self.fat, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run(["mformat", "-i", self.fat, "-F", "::"], check=True)
        subprocess.run(["mmd", "-i", self.fat, "::/EFI", "::/EFI/BOOT"], check=True)
        subprocess.run(["mcopy", "-i", self.fat, image, "::/EFI/BOOT/BOOTAA64.EFI"], check=True)
        shutil.copy(AAVMF_VARS, self.vars)

    def args(self, cpu="cortex-a72", mem="4G", extra=()):
        # On this machine the Raspberry Pi 4 mini UART the loader switches to is plain RAM.
        # Its line status byte is preset to "transmitter empty" so that the loader's output
        # (which nobody sees) does not wait out every bounded poll.
        lsr = ["-device", "loader,addr=0xfe215054,data=0x60,data-len=1"]
        return ["qemu-system-aarch64", "-M", "virt", "-cpu", cpu, "-m", mem] + lsr + [
                "-drive", "if=pflash,format=raw,readonly=on,file=" + AAVMF_CODE,
                "-drive", "if=pflash,format=raw,file=" + self.vars,
                "-drive", "if=none,format=raw,file=%s,id=d0" % self.fat,
                "-device", "virtio-blk-device,drive=d0", "-serial", "stdio",
                "-display", "none", "-monitor", "none", "-no-reboot"] + list(extra)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
