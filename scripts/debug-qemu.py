#!/usr/bin/env python3
"""Debugs a boot in QEMU with gdb-multiarch: `make debug [MACHINE=...] [RUN_IMAGE=...]`.

    debug-qemu.py [--el N] MACHINE [IMAGE] [--batch GDB-COMMANDS] [--timeout SECONDS]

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
say.  The kernel's symbols come from its ELF file inside the image (`bootimage extract`).  On
the Raspberry Pi 5 path the loader's log goes to the Pi 5's UART, which QEMU's virt lacks: there
gdb steps QEMU's boot code up to the image's first instruction (the raw entry is the image's
first byte) and takes the kernel's entry from the loader's start_kernel when it is called.

With --batch, gdb runs the file's commands after its own set-up and ends (bounded by
--timeout); then the serial line is printed.

QEMU runs with the machine's cores (as make run: scripts/qemu_machines.py) and at the exception
level --el names (make debug RUN_EL=), in a session of its own, so that no signal of the
terminal reaches it.  On a terminal gdb runs in a process group of its own that is the
terminal's foreground: Ctrl-C reaches gdb alone (not make, not this script), which interrupts
the guest and comes back to its prompt; `quit` ends gdb, and QEMU with it.
"""
import argparse
import json
import os
import re
import select
import shlex
import shutil
import signal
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


def machine_command(machine, image, folder, console, el, extra=()):
    """QEMU's command line from the machine table, with its cores and at level el (None: the
    machine's own); a UEFI machine's disk is made in folder."""
    os.makedirs(folder, exist_ok=True)
    if qemu_machines.MACHINES[machine].uefi:
        return qemu_machines.command(machine, disk=qemu_machines.Uefi_disk(image, folder),
                                     console=console, extra=extra, el=el, cores=True)
    return qemu_machines.command(machine, kernel=image, console=console, extra=extra, el=el, cores=True)


def run_gdb(args, timeout=None):
    """Runs gdb and returns its status.  SIGINT is gdb's alone: this script lets it pass (a
    handler that does nothing, which gdb does not inherit); on a terminal gdb's own process
    group becomes the terminal's foreground for its run, so that Ctrl-C does not reach make or
    this script at all, and the terminal comes back to this group afterwards."""
    previous = signal.signal(signal.SIGINT, lambda *_: None)
    terminal = sys.stdin.isatty()
    try:
        if not terminal:
            return subprocess.run(args, stdin=subprocess.DEVNULL, timeout=timeout).returncode
        ours = os.tcgetpgrp(0)

        def foreground():
            os.setpgid(0, 0)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(0, os.getpgid(0))
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)

        gdb = subprocess.Popen(args, preexec_fn=foreground)
        try:
            return gdb.wait(timeout)
        finally:
            if gdb.poll() is None:
                gdb.kill()
                gdb.wait()
            stop = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(0, ours)
            signal.signal(signal.SIGTTOU, stop)
    finally:
        signal.signal(signal.SIGINT, previous)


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
    """(loader base, kernel name, kernel offset, kernel entry) from a boot's log; None for what
    the log does not show (the kernel's values when the loader did not start it, all of them
    when the log is not on this machine's serial line)."""
    m = re.search(r"\[\s*([0-9a-f]+),\s*[0-9a-f]+\] \{\s*[0-9a-f]+\} Boot\s+modinfo", log)
    base = int(m.group(1), 16) - module_header_offset if m else None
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


def one_line(name):
    """name, which a command line of gdb's set-up must carry: a line end would end the command."""
    if "\n" in name or "\r" in name:
        raise Debug_error("the file name %r holds a line end, which gdb's set-up cannot carry" % name)
    return name


def gdb_file(name):
    """A file name as gdb's file commands read it: in double quotes, where a backslash takes the
    next character as it is (blanks, quotes and backslashes in the name stay the name's)."""
    return '"%s"' % one_line(name).replace("\\", "\\\\").replace('"', '\\"')


def gdb_script(port, loader_entry, base, first_word, kernel, kip, serial):
    """The session's set-up.  base: the loader's place from the log, or None on the raw entry
    when the log is not seen here (then QEMU's boot code is stepped through up to the image's
    first instruction, first_word, which is where the firmware enters the image).  kernel:
    (ELF file, offset, entry) from the log, or (ELF file, None, ELF entry) when the log does not
    show the start (then the loader's start_kernel says the entry), or None."""
    lines = ["set pagination off", "set confirm off"]
    if base is not None:
        lines += ["set $loader_base = %#x" % base, "symbol-file -o %#x %s" % (base, gdb_file(LOADER_ELF))]
    if kernel and kernel[1] is not None:
        lines.append("add-symbol-file %s -o %#x" % (gdb_file(kernel[0]), kernel[1] & (1 << 64) - 1))
    # gdb retries the connection until QEMU's stub listens, within the timeout.
    lines += ["set tcp auto-retry on", "set tcp connect-timeout 30", "target remote 127.0.0.1:%d" % port]
    if base is None:
        lines += ["set $n = 0",
                  "while *(unsigned int *)$pc != %#x && $n < 10000" % first_word,
                  "  stepi", "  set $n = $n + 1", "end",
                  "set $loader_base = $pc",
                  'printf "debug: the firmware entered the image at %#lx (%d instructions of its '
                  'boot code stepped)\\n", $pc, $n',
                  "symbol-file -o $loader_base %s" % gdb_file(LOADER_ELF)]
    lines += [
        # gdb shows PSTATE as cpsr; its bits 2-3 are the exception level, as in CurrentEL.
        "define currentel", '  printf "CurrentEL %#x (EL%d)\\n", $cpsr & 0xc, ($cpsr >> 2) & 3',
        "end",
        "define serial", "  shell cat %s" % shlex.quote(one_line(serial)), "end",
        "break %s" % loader_entry,
        # At the loader's entry: the image's first bytes must lie where its symbols were put.
        "commands 1",
        "  if *(unsigned short *)$loader_base != 0x5a4d",
        '    printf "debug: the loader does not lie at %#lx in this run: its symbols are wrong\\n", '
        "$loader_base",
        "  end",
        "end"]
    if kernel and kernel[1] is not None:
        lines.append("break *%#x" % kernel[2])
    elif kernel:
        # The loader hands the entry to start_kernel: the kernel's symbols and its breakpoint
        # are set there, and the session goes on to the kernel's entry.
        lines += ["break Platform_arm::start_kernel", "commands", "  silent",
                  "  add-symbol-file %s -o (entry-%#x)" % (gdb_file(kernel[0]), kernel[2]),
                  "  break *entry",
                  '  printf "debug: the loader starts the kernel at %#lx\\n", entry',
                  "  continue", "end"]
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
    p.add_argument("--el", type=int, help="the exception level QEMU enters the image at (RUN_EL)")
    a = p.parse_args()
    m = qemu_machines.MACHINES[a.machine]
    try:
        qemu_machines.virtualization_for(a.machine, a.el)
    except qemu_machines.Level_error as e:
        raise Debug_error("RUN_EL=%s: %s" % (a.el, e))
    image = os.path.abspath(a.image or os.path.join(BUILD, "example", m.example))
    if a.image and not os.path.isfile(image):
        raise Debug_error("no image file %s (make runs in the repository's top, so a relative "
                          "RUN_IMAGE is taken from there)" % image)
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
        log = boot_log(machine_command(a.machine, image, os.path.join(tmp, "learn"), "stdio", a.el),
                       a.timeout)
        base, name, offset, entry = places(log, info["image_info"]["module_header_offset"])
        loader_entry = "efi_entry" if m.uefi else "raw_entry"
        if base is None and m.uefi:
            raise Debug_error("the boot's log shows no \"modinfo\" region, so where the firmware "
                              "loaded the loader is not known; the log was:\n" + log)
        kernels = [b for b in info["placement"]["binaries"] if b["kind"] == 1 and "entry" in b]
        if name:
            kernel = (os.path.join(tmp, "modules", name), offset, entry)
        elif kernels:
            kernel = (os.path.join(tmp, "modules", kernels[0]["name"]), None, kernels[0]["entry"])
        else:
            kernel = None
        with open(image, "rb") as f:
            first_word = int.from_bytes(f.read(4), "little")
        print("debug: loader " + ("at %#x" % base if base is not None else
                                  "where the firmware enters it (its log is not on this serial line)")
              + " (breakpoint at %s), " % loader_entry
              + ("kernel %s at offset %#x, entry %#x" % (name, offset, entry) if name else
                 "the kernel's entry when the loader starts it" if kernel else
                 "no kernel (breakpoint at panic is useful)"),
              file=sys.stderr)

        serial = os.path.join(tmp, "serial.log")
        port = free_port()
        qemu = subprocess.Popen(
            machine_command(a.machine, image, os.path.join(tmp, "debug"), "file:" + serial, a.el,
                            ["-S", "-gdb", "tcp:127.0.0.1:%d" % port, "-monitor", "none"]),
            stdin=subprocess.DEVNULL, start_new_session=True)
        script = os.path.join(tmp, "session.gdb")
        with open(script, "w") as f:
            f.write(gdb_script(port, loader_entry, base, first_word, kernel, kip_address(log), serial))
        print("debug: serial line in %s (gdb: serial); QEMU is stopped at its first instruction"
              % serial, file=sys.stderr)
        if a.batch:
            status = run_gdb(["gdb-multiarch", "-q", "-batch", "-x", script, "-x", a.batch], a.timeout)
        else:
            status = run_gdb(["gdb-multiarch", "-q", "-x", script])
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
