"""The loader's clean_caches_mmu_off built for the target and run bare on raspi3b, at EL2 and at
EL1, each time with the MMU and caches on over an identity map: the check program reports
whether the routine switched that level's MMU and caches off and nothing else, kept x13-x29
and the stack pointer, and left the data written before it readable."""
import os
import subprocess
import sys
from qemu_harness import Boot, Failure, raspi3b

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
FLAGS = ["-O2", "-ffreestanding", "-fno-builtin", "-fno-exceptions", "-fno-rtti", "-nostdlib",
         "-static", "-fno-pie", "-no-pie", "-mgeneral-regs-only", "-mstrict-align",
         "-Wl,--build-id=none", "-Wl,--no-warn-rwx-segments"]


def build(out_dir, cross="aarch64-linux-gnu-"):
    os.makedirs(out_dir, exist_ok=True)
    elf = os.path.join(out_dir, "cache_check.elf")
    src = os.path.join(HERE, "cache_off")
    arch = os.path.join(TOP, "server", "src", "ARCH-arm64")
    subprocess.run([cross + "g++", "-std=c++17"] + FLAGS + ["-I", arch,
                    "-T", os.path.join(src, "check.ld"), "-o", elf,
                    os.path.join(src, "start.S"), os.path.join(src, "cache_check.cc"),
                    os.path.join(arch, "cache.S")], check=True)
    image = elf[:-4] + ".bin"
    subprocess.run([cross + "objcopy", "-O", "binary", elf, image], check=True)
    return image


if __name__ == "__main__":
    image = build(os.path.join(sys.argv[1], "cache-off-check"))
    b = Boot(raspi3b(image), "clean_caches_mmu_off on raspi3b", timeout=60)
    b.wait_for(" faults\n")
    if "EL2 and EL1, 0 faults" not in b.text():
        raise Failure(b, "clean_caches_mmu_off left the machine in the wrong state")
    status = b.wait_exit()
    if status != 0:
        raise Failure(b, "QEMU exit status %d after the watchdog reset" % status)
    print("PASS clean_caches_mmu_off on the target: %s" % b.text().strip().splitlines()[-1].strip())
