#!/usr/bin/env python3
"""Debugs a boot in QEMU with gdb-multiarch: `make debug [MACHINE=...] [RUN_IMAGE=...]`.

    debug-qemu.py MACHINE [IMAGE] [--batch GDB-COMMANDS] [--timeout SECONDS]

QEMU starts stopped at its first instruction with its gdb stub on a local port, and gdb comes
up with the loader's symbols at the place this boot runs the loader and the kernel's symbols
at its load offset, a breakpoint at the loader's entry (raw_entry, or efi_entry under UEFI)
and one at the kernel's entry.  The serial line goes to a file (its path is printed; gdb's
`serial` command shows it).

Where the loader and the kernel lie is taken from the boot itself: the image is booted once
without the debugger first (at most --timeout seconds), and its log says it.  The module
header's region ("modinfo") lies module_header_offset (`bootimage inspect --json`) behind the
loader's first byte, wherever the firmware put it (under UEFI the firmware picks the place, and
picks it again the same way for the same image, machine and firmware variables); "Loading NAME
(offset ...)" gives the kernel's load offset and "Starting kernel NAME at ADDRESS" its entry.
At the loader's entry gdb checks that the image's first bytes ("MZ") lie where the symbols
say.  The kernel's symbols come from its ELF file inside the image (`bootimage extract`).

With --batch, gdb runs the file's commands after its own set-up and ends (bounded by
--timeout); then the serial line is printed.
"""
import argparse
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import qemu_machines  # noqa: E402

BUILD = os.path.join(TOP, "build")
LOADER_ELF = os.path.join(BUILD, "target", "bootstrap.elf")
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")


class Debug_error(Exception):
    pass


def machine_command(machine, image, folder, console, extra=()):
    """QEMU's command line from the machine table; a UEFI machine's disk is made in folder."""
    os.makedirs(folder, exist_ok=True)
    if qemu_machines.MACHINES[machine].uefi:
        return qemu_machines.command(machine, disk=qemu_machines.Uefi_disk(image, folder),
                                     console=console, extra=extra)
    return qemu_machines.command(machine, kernel=image, console=console, extra=extra)


def boot_log(command, timeout):
    """The serial line of a boot without the debugger, up to the kernel's start or the loader's
    key prompt (or QEMU's end, or the time limit)."""
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            data = os.read(proc.stdout.fileno(), 65536)
            if not data:
                break
            out += data
            text = out.decode("latin-1")
            if re.search(r"  Starting kernel \S+ at [0-9a-f]+\r?\n", text) or "Key press reboots" in text:
                break
    finally:
        proc.kill()
        proc.wait()
    return out.decode("latin-1")


def places(log, module_header_offset):
    """(loader base, kernel name, kernel offset, kernel entry) from a boot's log; the kernel's
    values are None when the loader did not start it."""
    m = re.search(r"\[\s*([0-9a-f]+),\s*[0-9a-f]+\] \{\s*[0-9a-f]+\} Boot\s+modinfo", log)
    if not m:
        raise Debug_error("the boot's log shows no \"modinfo\" region, so where the loader runs "
                          "is not known; the log was:\n" + log)
    base = int(m.group(1), 16) - module_header_offset
    start = re.search(r"  Starting kernel (\S+) at ([0-9a-f]+)", log)
    if not start:
        return base, None, None, None
    name = start.group(1)
    loading = re.search(r"  Loading %s(?: \(offset ([+-])0x([0-9a-f]+)\))?\r?\n" % re.escape(name), log)
    offset = 0
    if loading and loading.group(2):
        offset = int(loading.group(2), 16) * (-1 if loading.group(1) == "-" else 1)
    return base, name, offset, int(start.group(2), 16)


def kip_address(log):
    """The kernel info page the loader filled (node 0), or None."""
    m = re.search(r"  found node 0 kernel info page \(via \w+\) at 0x([0-9a-f]+)", log)
    return int(m.group(1), 16) if m else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gdb_script(port, loader_entry, base, kernel_elf, offset, entry, kip, serial):
    lines = ["set pagination off", "set confirm off",
             "symbol-file -o %#x %s" % (base, LOADER_ELF)]
    if kernel_elf:
        lines.append("add-symbol-file %s -o %#x" % (kernel_elf, offset & (1 << 64) - 1))
    lines += ["target remote 127.0.0.1:%d" % port,
        # gdb shows PSTATE as cpsr; its bits 2-3 are the exception level, as in CurrentEL.
        "define currentel", '  printf "CurrentEL %#x (EL%d)\\n", $cpsr & 0xc, ($cpsr >> 2) & 3',
        "end",
        "define serial", "  shell cat %s" % serial, "end",
        "break %s" % loader_entry,
        # At the loader's entry: the image's first bytes must lie where its symbols were put.
        "commands 1",
        "  if *(unsigned short *)%#x != 0x5a4d" % base,
        '    printf "debug: the loader does not lie at %#x in this run: its symbols are wrong\\n"'
        % base,
        "  end",
        "end"]
    if entry is not None:
        lines.append("break *%#x" % entry)
    if kip is not None:
        # The loader's own type of the page, from its debug information.
        lines.append("set $kip = (wz_kernel_info_t *)%#x" % kip)
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description="Debug a boot in QEMU with gdb-multiarch")
    p.add_argument("machine", choices=list(qemu_machines.MACHINES))
    p.add_argument("image", nargs="?")
    p.add_argument("--batch", help="a file of gdb commands to run, then end")
    p.add_argument("--timeout", type=float, default=120,
                   help="bound of the boot without debugger and of a --batch run (seconds)")
    a = p.parse_args()
    m = qemu_machines.MACHINES[a.machine]
    image = os.path.abspath(a.image or os.path.join(BUILD, "example", m.example))
    for need in (image, LOADER_ELF, BOOTIMAGE):
        if not os.path.exists(need):
            raise Debug_error("%s is missing (run make first)" % need)
    if shutil.which("gdb-multiarch") is None:
        raise Debug_error("gdb-multiarch is not installed (scripts/setup.sh installs it)")
    if m.qemu == "qemu10":
        subprocess.run([os.path.join(TOP, "scripts", "setup-boards.sh"), "qemu10"], check=True)

    tmp = tempfile.mkdtemp(prefix="debug-")
    qemu = None
    try:
        info = json.loads(subprocess.run([BOOTIMAGE, "inspect", "--json", image], check=True,
                                         capture_output=True, text=True, timeout=120).stdout)
        subprocess.run([BOOTIMAGE, "extract", image, os.path.join(tmp, "modules")], check=True,
                       capture_output=True, timeout=120)
        print("debug: booting %s on %s once without the debugger, to learn where the loader and "
              "the kernel lie" % (image, a.machine), file=sys.stderr)
        log = boot_log(machine_command(a.machine, image, os.path.join(tmp, "learn"), "stdio"),
                       a.timeout)
        base, kernel, offset, entry = places(log, info["image_info"]["module_header_offset"])
        kernel_elf = os.path.join(tmp, "modules", kernel) if kernel else None
        loader_entry = "efi_entry" if m.uefi else "raw_entry"
        print("debug: loader at %#x (breakpoint at %s), " % (base, loader_entry)
              + ("kernel %s at offset %#x, entry %#x" % (kernel, offset, entry) if kernel
                 else "the loader stopped before a kernel (breakpoint at panic is useful)"),
              file=sys.stderr)

        serial = os.path.join(tmp, "serial.log")
        port = free_port()
        qemu = subprocess.Popen(
            machine_command(a.machine, image, os.path.join(tmp, "debug"), "file:" + serial,
                            ["-S", "-gdb", "tcp:127.0.0.1:%d" % port, "-monitor", "none"]),
            stdin=subprocess.DEVNULL)
        script = os.path.join(tmp, "session.gdb")
        with open(script, "w") as f:
            f.write(gdb_script(port, loader_entry, base, kernel_elf, offset, entry, kip_address(log), serial))
        print("debug: serial line in %s (gdb: serial); QEMU is stopped at its first instruction"
              % serial, file=sys.stderr)
        time.sleep(0.3)  # the stub listens once QEMU has started
        if a.batch:
            gdb = subprocess.run(["gdb-multiarch", "-q", "-batch", "-x", script, "-x", a.batch],
                                 stdin=subprocess.DEVNULL, timeout=a.timeout)
            status = gdb.returncode
        else:
            status = subprocess.call(["gdb-multiarch", "-q", "-x", script])
        if a.batch:
            with open(serial, encoding="latin-1") as f:
                print("----- serial line -----\n" + f.read())
        return status
    finally:
        if qemu and qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Debug_error, subprocess.SubprocessError) as e:
        sys.exit("debug: %s" % e)
