"""Small bare programs of the QEMU tests (a check of one assembly routine, run where QEMU's
raspi3b firmware stub jumps, 0x80000, reporting on the mini UART and resetting through the
watchdog): built with the target's code-generation rules, run, and judged by their last line."""
import os
import subprocess
import sys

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


def build_with_symbols(out_dir, name, sources, includes=(), cross="aarch64-linux-gnu-"):
    """build, carrying the symbol table of its own functions as the loader does: linked once
    with an empty table, then with the table of that first link (scripts/symbol-table.py),
    which is checked against the result."""
    table = [sys.executable, os.path.join(TOP, "scripts", "symbol-table.py")]
    empty = os.path.join(out_dir, "no_symbols.S")
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run(table + ["--empty", empty], check=True, timeout=60)
    first = build(out_dir, name, list(sources) + [empty], includes, cross)
    symbols = os.path.join(out_dir, "symbols.S")
    subprocess.run(table + [first[:-4] + ".elf", cross + "nm", symbols], check=True, timeout=60)
    image = build(out_dir, name, list(sources) + [symbols], includes, cross)
    subprocess.run(table + ["--check", image[:-4] + ".elf", cross + "nm", symbols], check=True,
                   timeout=60)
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
