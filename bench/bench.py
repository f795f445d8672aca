#!/usr/bin/env python3
"""Boot cost of the loader, measured in guest instructions, against a floor.

For each manifest size (1, 16 and 64 MiB of module data) the script builds the boot image,
boots it on QEMU raspi3b with "-icount shift=0,sleep=off" (one instruction is one nanosecond of
guest time, and idle time does not leak in, so the figure repeats exactly) and reads the timer
value the example kernel takes with its first instruction.  From the same boot's log it takes
the module moves, and from the ELF files the segment copies; the floor program performs exactly
those copies with the best loop the target allows, in the same QEMU, from the same image
layout, and reads the timer at its end.

Then it times "bootimage build" for the 64 MiB manifest against reading the same files through
"cat | md5sum".

usage: bench.py OUT_DIR --stub STUB --bootimage BOOTIMAGE --example EXAMPLE_DIR [--cross PREFIX]
"""
import argparse
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES_MIB = (1, 16, 64)
ICOUNT_SHIFT = 0
QEMU = ["qemu-system-aarch64", "-M", "raspi3b", "-serial", "null", "-serial", "stdio",
        "-display", "none", "-monitor", "none", "-no-reboot",
        "-icount", "shift=%d,sleep=off" % ICOUNT_SHIFT]
# The floor reports the counter frequency; the example kernel only the count.  Both run on the
# same machine model, so the floor's frequency converts both.
PT_LOAD = 1


def fail(why):
    sys.exit("bench: " + why)


def run_qemu(image, needle):
    proc = subprocess.run(QEMU + ["-kernel", image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600)
    out = proc.stdout.decode("latin-1").replace("\r", "")
    if needle not in out:
        fail("%s: %r not seen (QEMU status %d)\n%s" % (image, needle, proc.returncode, out[-3000:]))
    return out


def write_data(path, mib):
    """Deterministic bytes, so that images and figures repeat from run to run."""
    want = mib << 20
    if os.path.exists(path) and os.path.getsize(path) == want:
        return
    rng = random.Random(mib)
    with open(path + ".tmp", "wb") as f:
        f.write(rng.randbytes(want))
    os.replace(path + ".tmp", path)


def load_segments(elf_path):
    """(file offset, file size, physical address, memory size) of every loadable segment."""
    with open(elf_path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail("%s: not a little-endian ELF64 file" % elf_path)
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    segs = []
    for i in range(phnum):
        p_type, _, p_offset, _, p_paddr, p_filesz, p_memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == PT_LOAD and p_memsz:
            segs.append((p_offset, p_filesz, p_paddr, p_memsz))
    return segs


MOVE_RE = re.compile(r"  moving module (\d+) \{ ([0-9a-f]+)-[0-9a-f]+ \} -> \{ ([0-9a-f]+)-[0-9a-f]+ \} \[(\d+)\]")
LOAD_RE = re.compile(r"  Loading (\S+)(?: \(offset ([+-])0x([0-9a-f]+)\))?\n")
MODULE_RE = re.compile(r"module \d+ kind \d \[0x([0-9a-f]+), 0x([0-9a-f]+)\) crc32 0x([0-9a-f]+) cmdline \"([^\" ]+)")
TIMER_RE = re.compile(r"example kernel: entered at EL\d, timer (\d+)")
FLOOR_RE = re.compile(r"floor: timer (\d+), frequency (\d+)")


def copies_of_boot(log, example_dir):
    """The copies the loader cannot avoid, in its order: module moves, then segment copies."""
    moves = [(int(d, 16), int(s, 16), int(n)) for _, s, d, n in MOVE_RE.findall(log)]
    modules = {name: (int(b, 16), int(e, 16), int(crc, 16)) for b, e, crc, name in MODULE_RE.findall(log)}
    segment_copies = []
    for name, sign, offset in LOAD_RE.findall(log):
        if name not in modules:
            fail("no module entry for loaded binary %s" % name)
        start = modules[name][0]
        shift = int(offset, 16) if offset else 0
        if sign == "-":
            shift = -shift
        for p_offset, p_filesz, p_paddr, _ in load_segments(os.path.join(example_dir, name)):
            if p_filesz:
                segment_copies.append((p_paddr + shift, start + p_offset, p_filesz))
    if not moves or len(segment_copies) < 3:
        fail("the log shows %d moves and %d segment copies" % (len(moves), len(segment_copies)))
    return moves, segment_copies, modules


def build_floor(out, cross):
    elf = os.path.join(out, "floor.elf")
    src = [os.path.join(HERE, "floor", f) for f in ("start.S", "copy.S", "report.c")]
    subprocess.run([cross + "gcc", "-O2", "-ffreestanding", "-nostdlib", "-static", "-fno-pie",
                    "-no-pie", "-mgeneral-regs-only", "-mstrict-align", "-Wl,--build-id=none",
                    "-T", os.path.join(HERE, "floor", "floor.ld"), "-o", elf] + src, check=True)
    subprocess.run([cross + "objcopy", "-O", "binary", elf, elf[:-4] + ".bin"], check=True)
    with open(elf[:-4] + ".bin", "rb") as f:
        return f.read()


def floor_image(floor_bin, stub_size, loader_image, copies, path):
    """The floor program in place of the loader stub, followed by the same boot image bytes,
    so that every copy reads the addresses and contents the loader's copies read."""
    table_at = floor_bin.find(b"FLOORTAB")
    room = (len(floor_bin) - table_at - 16) // 24
    if table_at < 0 or len(copies) > room:
        fail("floor copy table missing or too small (%d entries, room for %d)" % (len(copies), room))
    if len(floor_bin) > stub_size:
        fail("floor program larger than the loader stub")
    table = struct.pack("<8sQ", b"FLOORTAB", len(copies))
    table += b"".join(struct.pack("<QQQ", d, s, n) for d, s, n in copies)
    program = bytearray(floor_bin)
    program[table_at:table_at + len(table)] = table
    with open(loader_image, "rb") as f:
        f.seek(stub_size)
        rest = f.read()
    with open(path, "wb") as f:
        f.write(bytes(program) + bytes(stub_size - len(program)) + rest)


def instructions(ticks, frequency):
    # shift 0: one instruction per nanosecond of guest time.
    return ticks * 1_000_000_000 // frequency >> ICOUNT_SHIFT


def boot_cost(args, out, floor_bin):
    stub_size = os.path.getsize(args.stub)
    rows = []
    for mib in SIZES_MIB:
        manifest = os.path.join(out, "boot-%dM.manifest" % mib)
        shutil.copy(os.path.join(HERE, "boot-%dM.manifest" % mib), manifest)
        data = os.path.join(out, "data-%dM.bin" % mib)
        write_data(data, mib)
        image = os.path.join(out, "boot-%dM.efi" % mib)
        env = dict(os.environ, SOURCE_DATE_EPOCH="0")
        subprocess.run([args.bootimage, "build", manifest, "-o", image, "--stub", args.stub],
                       check=True, env=env, stdout=subprocess.DEVNULL)

        log = run_qemu(image, "example kernel: all checks passed")
        if run_qemu(image, "example kernel: all checks passed") != log:
            fail("%s: two boots printed different logs" % image)
        ticks = int(TIMER_RE.search(log).group(1))
        moves, segments, modules = copies_of_boot(log, args.example)
        with open(data, "rb") as f:
            if modules["data-%dM.bin" % mib][2] != zlib.crc32(f.read()):
                fail("%s: the data module's CRC-32 differs after the move" % image)

        floor = os.path.join(out, "floor-%dM.img" % mib)
        floor_image(floor_bin, stub_size, image, moves + segments, floor)
        m = FLOOR_RE.search(run_qemu(floor, "floor: timer"))
        floor_ticks, frequency = int(m.group(1)), int(m.group(2))
        rows.append((mib, instructions(ticks, frequency), instructions(floor_ticks, frequency),
                     sum(n for _, _, n in moves), sum(n for _, _, n in segments)))
    return rows


def timed(cmd, shell=False):
    t = time.perf_counter()
    subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def build_throughput(args, out, runs=9):
    """Wall time of "bootimage build" for the 64 MiB manifest and of "cat FILES | md5sum" over
    the same input files, alternating, page cache warm; medians and minima.  The image is
    removed before each build, so that no run pays for dropping the previous one."""
    manifest = os.path.join(out, "boot-64M.manifest")
    files = [args.stub] + [os.path.join(out, f) for f in
                           ("kernel.elf", "tessel.elf", "roottask.elf", "data-64M.bin")]
    image = os.path.join(out, "throughput.efi")
    build_cmd = [args.bootimage, "build", manifest, "-o", image, "--stub", args.stub]
    digest_cmd = "cat %s | md5sum" % " ".join(files)
    build, digest = [], []
    for i in range(runs + 1):
        if os.path.exists(image):
            os.remove(image)
        b, d = timed(build_cmd), timed(digest_cmd, shell=True)
        if i:                  # the first round only warms the page cache
            build.append(b)
            digest.append(d)
    os.remove(image)
    size = sum(os.path.getsize(f) for f in files)
    return size, build, digest


def main():
    ap = argparse.ArgumentParser(description="Boot-cost bench")
    ap.add_argument("out")
    ap.add_argument("--stub", required=True)
    ap.add_argument("--bootimage", required=True)
    ap.add_argument("--example", required=True, help="folder with kernel.elf, tessel.elf, roottask.elf")
    ap.add_argument("--cross", default="aarch64-linux-gnu-")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    for f in ("kernel.elf", "tessel.elf", "roottask.elf"):
        shutil.copy(os.path.join(args.example, f), os.path.join(out, f))
    args.example = out

    rows = boot_cost(args, out, build_floor(out, args.cross))
    print("Boot cost on QEMU raspi3b, -icount shift=%d (instructions from reset to the kernel "
          "entry)" % ICOUNT_SHIFT)
    print("%8s %14s %14s %14s %14s %7s" % ("data", "moved bytes", "copied bytes", "loader",
                                          "floor", "ratio"))
    for mib, loader, floor, moved, copied in rows:
        print("%6dMi %14d %14d %14d %14d %7.3f" % (mib, moved, copied, loader, floor, loader / floor))
    print("fixed cost (1 MiB loader - floor): %d instructions" % (rows[0][1] - rows[0][2]))

    size, build, digest = build_throughput(args, out)
    mb, md = statistics.median(build), statistics.median(digest)
    print("bootimage build, 64 MiB manifest (%d bytes in), %d runs: median %.3f s (min %.3f); "
          "cat | md5sum: median %.3f s (min %.3f); ratio of medians %.2f, of minima %.2f"
          % (size, len(build), mb, min(build), md, min(digest), mb / md, min(build) / min(digest)))


if __name__ == "__main__":
    main()
