#!/usr/bin/env python3
"""The QEMU machines the loader is booted on, written once for `make run`, the QEMU tests and the
bench.

MACHINES names each machine: which QEMU models it, its -M, -cpu, -m and memory options, how an
image reaches it (-kernel for the raw entry, a FAT disk behind AAVMF for the UEFI entry), how many
serial ports come before the loader's console, and the example image made for it.  command()
turns a machine into QEMU's command line; the tests' and the bench's helpers and
scripts/run-qemu.sh (through the command-line form below) all call it, so a machine changed here
changes for every boot.

Command-line form, for shell scripts: the arguments NUL-separated on stdout.
    qemu_machines.py MACHINE IMAGE [--folder DIR] [--console mon:stdio] [--variables FILE]
                     [-- QEMU-ARGUMENT...]
        the command line booting IMAGE (a UEFI machine's disk and firmware variables are made
        in DIR, which must exist; the variables are a copy of FILE, default AAVMF's ordinary
        ones)
        --el N: the image entered at EL N; --cores: the machine's -smp (make run, make debug)
    qemu_machines.py --names            the machine names, one a line
    qemu_machines.py --example MACHINE  the file name of the machine's example image
    qemu_machines.py --table            the machines as docs/kernel.md's table
"""
import argparse
import collections
import os
import shutil
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"

# qemu: "system" (the machine's own qemu-system-aarch64, QEMU 7.2) or "qemu10" (set-up's QEMU 10,
# through scripts/qemu10.sh).  board: -M's machine type.  virtualization: True/False writes
# virtualization=on/off into -M, None leaves QEMU's default (off).  ram_backend: the RAM is one
# memory-backend-ram object with reserve=off, so tens of GiB cost no host memory until touched.
# console_port: serial ports in front of the loader's console (the Raspberry Pi models' first is
# the PL011, the loader's console is the mini UART, the second).  uefi: the image is started by
# AAVMF from EFI/BOOT/BOOTAA64.EFI of a FAT disk, else QEMU loads it with -kernel (raw entry).
# board_ram: the RAM of a board model that has one size only (mem None; QEMU refuses another).
# cores: the -smp of make run and make debug (the Raspberry Pi models have four, QEMU's virt
# board one unless told).  levels: the exception levels QEMU can enter the image at, its default
# first; on virt EL2 is virtualization=on (under AAVMF the firmware then runs the image at EL2),
# EL1 virtualization=off; the Raspberry Pi models enter at EL2 only.
Machine = collections.namedtuple(
    "Machine", "qemu board cpu mem virtualization ram_backend console_port uefi example about "
               "board_ram cores levels")

MACHINES = {
    "raspi3b": Machine("system", "raspi3b", None, None, None, False, 1, False, "bootstrap.efi",
                       "raw entry, mini UART", "1G", 4, (2,)),
    "raspi4b": Machine("qemu10", "raspi4b", None, None, None, False, 1, False, "bootstrap.efi",
                       "raw entry on QEMU 10's Raspberry Pi 4 model, from set-up", "2G", 4, (2,)),
    "virt-uefi": Machine("system", "virt", "cortex-a72", "4G", None, False, 0, True,
                         "bootstrap.efi", "AAVMF firmware, image as EFI/BOOT/BOOTAA64.EFI", None, 4,
                         (1, 2)),
    "virt-a76": Machine("system", "virt", "cortex-a76", "66G", True, True, 0, False,
                        "virt-a76.efi",
                        "raw entry on a Cortex-A76: the Raspberry Pi 5 path", None, 4, (2, 1)),
}


class Level_error(ValueError):
    pass


def virtualization_for(machine, el):
    """-M's virtualization for entering machine's image at el (None: the machine's own); a
    level the machine cannot enter at is a Level_error that says which it can."""
    m = MACHINES[machine]
    if el is None:
        return m.virtualization
    if el not in m.levels:
        others = [n for n, o in MACHINES.items() if el in o.levels]
        raise Level_error("%s enters the image at EL%s only; %s" % (
            machine, " or EL".join(map(str, m.levels)),
            "EL%d is for %s" % (el, ", ".join(others)) if others else "no machine here enters at EL%d" % el))
    return el == 2 if len(m.levels) > 1 else m.virtualization


def table():
    """The machines as a Markdown table (docs/kernel.md shows it; a test holds it to this)."""
    rows = ["| MACHINE | QEMU board, CPU | RAM | cores | exception level (RUN_EL) | path |",
            "|---|---|---|---|---|---|"]
    for name, m in MACHINES.items():
        levels = "EL%d" % m.levels[0] + "".join(" (or %d)" % l for l in m.levels[1:])
        rows.append("| `%s` | %s%s%s | %s | %d | %s | %s |" % (
            name, m.board, ", " + m.cpu if m.cpu else "", " (QEMU 10)" if m.qemu == "qemu10" else "",
            (m.mem or m.board_ram).replace("G", " GiB"), m.cores, levels, m.about))
    return "\n".join(rows) + "\n"

# Machines on which the loader's console is not a serial port QEMU shows, and why: the last line
# of a run (scripts/watch-boot.py) names this when nothing of the loader shows.
LOADER_LOG_UNSEEN = {
    "virt-a76": "on the Raspberry Pi 5 path the loader writes its log to the Pi 5's UART at "
                "0x107d001000, which is plain RAM on QEMU virt; the virt PL011 at 0x09000000 shows "
                "only what a kernel writes there itself (kit/template/virt-a76.manifest)",
}


def qemu(machine, top=TOP):
    """The command that starts the machine's QEMU."""
    if MACHINES[machine].qemu == "qemu10":
        return [os.path.join(top, "scripts", "qemu10.sh")]
    return ["qemu-system-aarch64"]


class Uefi_disk:
    """A FAT image holding image as EFI/BOOT/BOOTAA64.EFI, and a private copy of the firmware's
    variables (variables: the firmware's ordinary ones unless named), in folder."""

    def __init__(self, image, folder, variables=AAVMF_VARS):
        self.fat = os.path.join(folder, "fat.img")
        self.vars = os.path.join(folder, "vars.fd")
        size_mb = max(40, os.path.getsize(image) // (1 << 20) * 2 + 40)
        with open(self.fat, "wb") as f:
            f.truncate(size_mb << 20)
        for tool in (["mformat", "-i", self.fat, "-F", "::"],
                     ["mmd", "-i", self.fat, "::/EFI", "::/EFI/BOOT"],
                     ["mcopy", "-i", self.fat, image, "::/EFI/BOOT/BOOTAA64.EFI"]):
            subprocess.run(tool, check=True, stdout=subprocess.DEVNULL, timeout=120)
        shutil.copy(variables, self.vars)


def command(machine, kernel=None, disk=None, console="stdio", cpu=None, mem=None,
            virtualization=None, dtb=None, drives=(), extra=(), top=TOP, el=None, cores=False):
    """QEMU's command line for machine: kernel is the -kernel file (raw entry), disk a Uefi_disk
    (UEFI machines).  console is the loader's serial line ("stdio", with QEMU's monitor off, or
    "mon:stdio", the monitor on Ctrl-A C); cpu, mem and virtualization replace the machine's;
    el sets the exception level the image is entered at (Level_error when the machine has no
    such choice); cores adds the machine's -smp; dtb, drives (-drive values) and extra are
    added."""
    m = MACHINES[machine]
    cpu, mem = cpu or m.cpu, mem or m.mem
    if virtualization is None:
        virtualization = virtualization_for(machine, el)
    board = m.board
    if virtualization is not None:
        board += ",virtualization=" + ("on" if virtualization else "off")
    if m.ram_backend:
        board += ",memory-backend=m0"
    args = qemu(machine, top) + ["-M", board]
    if cpu:
        args += ["-cpu", cpu]
    if mem:
        args += ["-m", mem]
    if m.ram_backend:
        args += ["-object", "memory-backend-ram,id=m0,size=%s,reserve=off" % mem]
    if m.uefi:
        args += ["-drive", "if=pflash,format=raw,readonly=on,file=" + AAVMF_CODE,
                 "-drive", "if=pflash,format=raw,file=" + disk.vars,
                 "-drive", "if=none,format=raw,file=%s,id=d0" % disk.fat,
                 "-device", "virtio-blk-device,drive=d0"]
    if kernel:
        args += ["-kernel", kernel]
    if dtb:
        args += ["-dtb", dtb]
    for d in drives:
        args += ["-drive", d]
    args += ["-serial", "null"] * m.console_port + ["-serial", console, "-display", "none"]
    if console == "stdio":
        args += ["-monitor", "none"]
    if cores:
        args += ["-smp", str(m.cores)]
    return args + ["-no-reboot"] + list(extra)


def main():
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    p = argparse.ArgumentParser(description="QEMU command lines of the machines the loader boots on")
    p.add_argument("--names", action="store_true")
    p.add_argument("--example", action="store_true")
    p.add_argument("--folder")
    p.add_argument("--console", default="stdio")
    p.add_argument("--variables", default=AAVMF_VARS)
    p.add_argument("--el", type=int)
    p.add_argument("--cores", action="store_true")
    p.add_argument("--table", action="store_true")
    p.add_argument("machine", nargs="?")
    p.add_argument("image", nargs="?")
    a = p.parse_args(argv)
    if a.names:
        print("\n".join(MACHINES))
        return 0
    if a.table:
        sys.stdout.write(table())
        return 0
    if a.machine not in MACHINES:
        sys.exit("unknown MACHINE '%s' (%s)" % (a.machine, ", ".join(MACHINES)))
    if a.example:
        print(MACHINES[a.machine].example)
        return 0
    if not a.image or (MACHINES[a.machine].uefi and not a.folder):
        p.error("an image is needed, and for a UEFI machine --folder")
    try:
        virtualization_for(a.machine, a.el)
    except Level_error as e:
        sys.exit(str(e))
    if MACHINES[a.machine].uefi:
        args = command(a.machine, disk=Uefi_disk(a.image, a.folder, a.variables), console=a.console,
                       extra=extra, el=a.el, cores=a.cores)
    else:
        args = command(a.machine, kernel=a.image, console=a.console, extra=extra, el=a.el, cores=a.cores)
    sys.stdout.write("".join(x + "\0" for x in args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
