"""The runtime's memcpy, memmove and memset built for the target and run bare on raspi3b: the
AArch64 block loops are only reached there.  The check program compares them with byte loops
over every alignment, the lengths at the edge of every path and overlaps in both directions."""
import os
import subprocess
import sys
from qemu_harness import Boot, Failure, raspi3b

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
FLAGS = ["-O2", "-ffreestanding", "-fno-builtin", "-fno-exceptions", "-fno-rtti", "-nostdlib",
         "-static", "-fno-pie", "-no-pie", "-mgeneral-regs-only", "-mstrict-align",
         "-fno-tree-loop-distribute-patterns", "-Wl,--build-id=none", "-Wl,--no-warn-rwx-segments"]


def build(out_dir, cross="aarch64-linux-gnu-"):
    os.makedirs(out_dir, exist_ok=True)
    elf = os.path.join(out_dir, "copy_check.elf")
    src = os.path.join(HERE, "copy_routines")
    subprocess.run([cross + "g++", "-std=c++17"] + FLAGS +
                   ["-I", os.path.join(TOP, "server", "runtime"),
                    "-I", os.path.join(TOP, "server", "src", "ARCH-arm64"),
                    "-T", os.path.join(src, "check.ld"), "-o", elf,
                    os.path.join(src, "start.S"), os.path.join(src, "copy_check.cc"),
                    os.path.join(TOP, "server", "src", "ARCH-arm64", "block_copy_simd.S"),
                    os.path.join(TOP, "server", "runtime", "rt_string.cc")], check=True)
    image = elf[:-4] + ".bin"
    subprocess.run([cross + "objcopy", "-O", "binary", elf, image], check=True)
    return image


if __name__ == "__main__":
    image = build(os.path.join(sys.argv[1], "copy-check"))
    b = Boot(raspi3b(image), "copy routines on raspi3b", timeout=300)
    b.wait_for(" faults\n")
    if "first fault" in b.text() or " 0 faults" not in b.text():
        raise Failure(b, "the copy routines differ from the byte-loop reference")
    status = b.wait_exit()
    if status != 0:
        raise Failure(b, "QEMU exit status %d after the watchdog reset" % status)
    print("PASS copy routines on the target: %s" % b.text().strip().splitlines()[-1].strip())
