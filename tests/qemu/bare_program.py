"""Small bare programs of the QEMU tests (a check of one assembly routine, run where QEMU's
raspi3b firmware stub jumps, 0x80000, reporting on the mini UART and resetting through the
watchdog): built with the target's code-generation rules, run, and judged by their last line."""
import os
import subprocess

from qemu_harness import Boot, Failure, raspi3b

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
ARCH = os.path.join(TOP, "server", "src", "ARCH-arm64")
FLAGS = ["-std=c++17", "-O2", "-ffreestanding", "-fno-builtin", "-fno-exceptions", "-fno-rtti",
         "-nostdlib", "-static", "-fno-pie", "-no-pie", "-mgeneral-regs-only", "-mstrict-align",
         "-fno-tree-loop-distribute-patterns", "-Wl,--build-id=none",
         "-Wl,--no-warn-rwx-segments", "-I", HERE]


def build(out_dir, name, sources, includes=(), cross="aarch64-linux-gnu-"):
    """Links sources (paths) with check.ld of the program's folder name; the flat image."""
    os.makedirs(out_dir, exist_ok=True)
    elf = os.path.join(out_dir, name + ".elf")
    args = [cross + "g++"] + FLAGS
    for i in includes:
        args += ["-I", i]
    args += ["-T", os.path.join(HERE, name, "check.ld"), "-o", elf] + list(sources)
    subprocess.run(args, check=True, timeout=120)
    image = elf[:-4] + ".bin"
    subprocess.run([cross + "objcopy", "-O", "binary", elf, image], check=True, timeout=120)
    return image


def run(image, what, last_line_start, passed, timeout=120):
    """Boots the program until its watchdog reset ends QEMU; its last line beginning with
    last_line_start must contain passed.  Returns the program's output lines."""
    b = Boot(raspi3b(image), what + " on raspi3b", timeout=timeout)
    status = b.wait_exit()
    lines = [l.strip() for l in b.text().strip().splitlines()]
    last = [l for l in lines if l.startswith(last_line_start)]
    if not last or passed not in last[-1]:
        raise Failure(b, "%s: the check did not pass" % what)
    if status != 0:
        raise Failure(b, "QEMU exit status %d after the watchdog reset" % status)
    return lines
