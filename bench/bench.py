#!/usr/bin/env python3
"""Boot cost of the loader, measured in guest instructions, against a floor and a peer.

For each manifest size (1, 16 and 64 MiB of module data) the script builds the boot image,
boots it on QEMU raspi3b with "-icount shift=0,sleep=off" (one instruction is one nanosecond of
guest time, and idle time does not leak in, so the figure repeats exactly: every boot runs
twice and must print the same log) and reads the timer value the example kernel takes with its
first instruction.  From the same boot's log it takes the module moves, the zero fills behind
them and the module info block, and from the ELF files the segment copies and the zero fills
behind them; the floor program performs exactly those copies and fills with the
fewest-instruction loop known (LD1/ST1 of four 128-bit registers, block_rounds.h), in the same
QEMU, from the same image layout, and reads the timer at its end.  The log's bytes and their time
on a 115200 baud line are counted; the same images with "-noserial", "-verify" and "-noscreen"
are boots of their own (the last gives what the screen costs, per byte the loader logs).  Images with 10, 40 and 127 modules give the cost per module, and every image's
bytes give an estimate of its time on the boards with caches on.

The peer is Debian's U-Boot (rpi_3) on the same machine with the real Raspberry Pi 3 device
tree and the same icount settings: from a uboot.env on an SD card image it loads the same
kernel ELF and the same data file and starts the kernel with bootelf and go (with the kernel's
UART record filled in memory as this loader fills it, so that its first line can be read).

The real contents (Debian 12's arm64 kernel Image and a cpio archive of module files from the
same package, about 64 MiB, fetched by scripts/setup-boards.sh linux) are booted stored plainly
and compressed ("compress lz4"); the floor decodes the same LZ4 frames with the loader's decoder
(liblz4's LZ4_decompress_safe), and the estimate adds the previous stage's read of the image at
stated SD rates.

Then it times "bootimage build" for the 64 MiB manifest against "cat FILES | tee OUT | md5sum",
which reads, hashes and writes the same bytes, in alternating runs.

With --tables FILE (make bench: docs/boot-cost.md) the tables replace the part of FILE between the bench's two marker lines.

usage: bench.py OUT_DIR --stub STUB --bootimage BOOTIMAGE --example EXAMPLE_DIR --build BUILD
                [--cross PREFIX] [--tables FILE]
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
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "qemu"))
import qemu_harness  # noqa: E402  (the U-Boot, device tree and SD card helpers of the tests)

SIZES_MIB = (1, 16, 64)
MODULE_COUNTS = (10, 40, 127)   # kernel, root pager and root task, the rest data modules
MODULE_BYTES = 3000             # each data module of those images
# Copy bandwidth with the data cache on, per board (estimates from public memcpy figures for
# these cores, not measured here), for the estimated time of a boot on the board.
BOARDS = (("Pi 3", "Cortex-A53", 1.0e9), ("Pi 4", "Cortex-A72", 3.0e9),
          ("Pi 5", "Cortex-A76", 6.0e9))
# The cores' clocks (the boards' defaults), for the screen's instructions at one a cycle.
CLOCKS = {"Pi 3": 1.2e9, "Pi 4": 1.5e9, "Pi 5": 2.4e9}
ICOUNT_SHIFT = 0
ICOUNT = ["-icount", "shift=%d,sleep=off" % ICOUNT_SHIFT]
# QEMU raspi3b's generic timer: 62.5 MHz (the floor reports it, the example kernel does not).
PT_LOAD = 1
PT_KERNEL_OPTIONS = 0x11
PAGE = 4096
BAUD = 115200
BITS_PER_BYTE = 10          # 8N1: start bit, 8 data bits, stop bit
PASSED = "example kernel: all checks passed"
KERNEL_FIRST = "\r\nexample kernel: entered at EL"
TABLES_BEGIN = "<!-- make bench writes the tables below; do not edit them by hand -->"
TABLES_END = "<!-- end of the tables make bench writes -->"


def fail(why):
    sys.exit("bench: " + why)


def run_qemu(image, needle):
    proc = subprocess.run(qemu_harness.raspi3b(image, extra=ICOUNT), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600)
    out = proc.stdout.decode("latin-1")
    if needle not in out.replace("\r", ""):
        fail("%s: %r not seen (QEMU status %d)\n%s" % (image, needle, proc.returncode, out[-3000:]))
    return out


def run_twice(image, needle):
    """The boot's serial output; the second boot must print exactly the same."""
    out = run_qemu(image, needle)
    if run_qemu(image, needle) != out:
        fail("%s: two boots printed different logs" % image)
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


def elf_segments(elf_path):
    """(type, file offset, file size, physical address, memory size) of every program header,
    and the entry address."""
    with open(elf_path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail("%s: not a little-endian ELF64 file" % elf_path)
    entry, phoff = struct.unpack_from("<QQ", data, 24)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    segs = []
    for i in range(phnum):
        p_type, _, p_offset, _, p_paddr, p_filesz, p_memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        segs.append((p_type, p_offset, p_filesz, p_paddr, p_memsz))
    return segs, entry


MOVE_RE = re.compile(r"  moving module (\d+) \{ ([0-9a-f]+)-[0-9a-f]+ \} -> \{ ([0-9a-f]+)-[0-9a-f]+ \} \[(\d+)\]")
# A compressed module's stored bytes moved out of the way of its target, and its decode.
STAGE_RE = re.compile(r"  staging module (\d+) \{ ([0-9a-f]+)-[0-9a-f]+ \} -> \{ ([0-9a-f]+)-[0-9a-f]+ \} \[(\d+)\]")
DECODE_RE = re.compile(r"  decoding module (\d+) \{ ([0-9a-f]+)-[0-9a-f]+ \} -> \{ ([0-9a-f]+)-[0-9a-f]+ \} "
                       r"\[(\d+) -> (\d+)\]")
DECODE = 1 << 63            # size flag in the floor's table: an LZ4 frame of that many bytes
LOAD_RE = re.compile(r"  Loading (\S+)(?: \(offset ([+-])0x([0-9a-f]+)\))?\n")
MODULE_RE = re.compile(r"module \d+ kind \d \[0x([0-9a-f]+), 0x([0-9a-f]+)\) crc32 0x([0-9a-f]+) cmdline \"([^\" ]+)")
MBI_RE = re.compile(r"\[\s*([0-9a-f]+),\s*[0-9a-f]+\] \{\s*([0-9a-f]+)\} Root\s+mbi_rt")
TIMER_RE = re.compile(r"example kernel: entered at EL\d, timer (\d+)")
FLOOR_RE = re.compile(r"floor: timer (\d+), frequency (\d+)")
ZERO = (1 << 64) - 1        # source of a zero fill in the floor's table


def work_of_boot(log, example_dir, decodes=True):
    """What the loader cannot avoid, in its order: the module info block cleared, each module
    moved (or a compressed one's stored bytes staged and the module decoded) and the rest of its
    last page cleared, each segment copied and its tail cleared.  Entries (destination, source
    or ZERO, size, with DECODE for a decode).  Without decodes, only the copies and fills."""
    log = log.replace("\r", "")
    work = []
    mbi = MBI_RE.search(log)
    if not mbi:
        fail("no module info block in the log's region dump")
    work.append((int(mbi.group(1), 16), ZERO, int(mbi.group(2), 16)))
    moves = segments = 0
    for line in log.splitlines():
        for regex in (MOVE_RE, STAGE_RE, DECODE_RE):
            m = regex.fullmatch(line)
            if not m:
                continue
            src, dest, size = int(m.group(2), 16), int(m.group(3), 16), int(m.group(4))
            if regex is DECODE_RE:
                if decodes:
                    work.append((dest, src, DECODE | size))
                size = int(m.group(5))
            else:
                work.append((dest, src, size))
            tail = -(dest + size) % PAGE
            if tail and regex is not STAGE_RE:
                work.append((dest + size, ZERO, tail))
            moves += regex is not STAGE_RE
    modules = {name: (int(b, 16), int(e, 16), int(crc, 16)) for b, e, crc, name in MODULE_RE.findall(log)}
    for name, sign, offset in LOAD_RE.findall(log):
        if name not in modules:
            fail("no module entry for loaded binary %s" % name)
        start = modules[name][0]
        shift = int(offset, 16) if offset else 0
        if sign == "-":
            shift = -shift
        for p_type, p_offset, p_filesz, p_paddr, p_memsz in elf_segments(os.path.join(example_dir, name))[0]:
            if p_type != PT_LOAD or not p_memsz:
                continue
            if p_filesz:
                work.append((p_paddr + shift, start + p_offset, p_filesz))
                segments += 1
            if p_memsz > p_filesz:
                work.append((p_paddr + shift + p_filesz, ZERO, p_memsz - p_filesz))
    if not moves or segments < 3:
        fail("the log shows %d moves and %d segment copies" % (moves, segments))
    return work


def build_floor(out, cross, build):
    elf = os.path.join(out, "floor.elf")
    src = [os.path.join(HERE, "floor", f) for f in ("start.S", "copy.S", "report.c", "decode.c")]
    # The loader's own bulk loop (block_rounds.h), which must be the floor's too, and the LZ4
    # decoder the loader links (liblz4.a of the build's arm64 sysroot).
    loops = os.path.join(os.path.dirname(HERE), "server", "src", "ARCH-arm64")
    sysroot = os.path.join(build, "sysroot-arm64")
    subprocess.run([cross + "gcc", "-O2", "-ffreestanding", "-nostdlib", "-static", "-fno-pie",
                    "-no-pie", "-mgeneral-regs-only", "-mstrict-align", "-Wl,--build-id=none",
                    "-I", loops, "-I", os.path.join(sysroot, "usr", "include"),
                    "-T", os.path.join(HERE, "floor", "floor.ld"), "-o", elf] + src +
                   [os.path.join(sysroot, "usr", "lib", "aarch64-linux-gnu", "liblz4.a")], check=True)
    subprocess.run([cross + "objcopy", "-O", "binary", elf, elf[:-4] + ".bin"], check=True)
    with open(elf[:-4] + ".bin", "rb") as f:
        return f.read()


def floor_image(floor_bin, stub_size, loader_image, work, path):
    """The floor program in place of the loader stub, followed by the same boot image bytes,
    so that every copy reads the addresses and contents the loader's copies read."""
    table_at = floor_bin.find(b"FLOORTAB")
    room = (len(floor_bin) - table_at - 16) // 24
    if table_at < 0 or len(work) > room:
        fail("floor copy table missing or too small (%d entries, room for %d)" % (len(work), room))
    if len(floor_bin) > stub_size:
        fail("floor program larger than the loader stub")
    table = struct.pack("<8sQ", b"FLOORTAB", len(work))
    table += b"".join(struct.pack("<QQQ", d, s, n) for d, s, n in work)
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


def build_image(args, out, mib, option):
    """The bench manifest of this size, with option added to the loader's command line."""
    suffix = option.replace("-", "_")
    manifest = os.path.join(out, "boot-%dM%s.manifest" % (mib, suffix))
    with open(os.path.join(HERE, "boot-%dM.manifest" % mib)) as f:
        lines = [l.rstrip("\n") + (" " + option if option and l.startswith("cmdline") else "")
                 for l in f]
    with open(manifest, "w") as f:
        f.write("\n".join(lines) + "\n")
    image = os.path.join(out, "boot-%dM%s.efi" % (mib, suffix))
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    subprocess.run([args.bootimage, "build", manifest, "-o", image, "--stub", args.stub],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    return image


def build_modules_image(args, out, count):
    """The example system with count modules: kernel, root pager, root task and count - 3 data
    modules of MODULE_BYTES each; answers the image and its last data file."""
    lines = []
    with open(os.path.join(HERE, "boot-1M.manifest")) as f:
        lines = [l.rstrip("\n") for l in f if not l.startswith("module")]
    data = None
    for i in range(count - 3):
        data = os.path.join(out, "mod-%03d.bin" % i)
        if not os.path.exists(data) or os.path.getsize(data) != MODULE_BYTES:
            with open(data, "wb") as f:
                f.write(random.Random(1000 + i).randbytes(MODULE_BYTES))
        lines.append("module   " + os.path.basename(data))
    manifest = os.path.join(out, "modules-%d.manifest" % count)
    with open(manifest, "w") as f:
        f.write("\n".join(lines) + "\n")
    image = os.path.join(out, "modules-%d.efi" % count)
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    subprocess.run([args.bootimage, "build", manifest, "-o", image, "--stub", args.stub],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    return image, data


def check_data_module(log, data, image):
    modules = {name: int(crc, 16) for _, _, crc, name in MODULE_RE.findall(log.replace("\r", ""))}
    with open(data, "rb") as f:
        if modules.get(os.path.basename(data)) != zlib.crc32(f.read()):
            fail("%s: the data module's CRC-32 differs after the move" % image)


def measure(args, out, floor_bin, image, data, name):
    """The loader's boot of image against its floor: instruction counts and the bytes.  data:
    a data module's file, or a list of them, whose CRC-32 the kernel must report."""
    log = run_twice(image, PASSED)
    for d in data if isinstance(data, list) else [data]:
        check_data_module(log, d, image)
    ticks = int(TIMER_RE.search(log).group(1))
    work = work_of_boot(log, args.example)
    moved = sum(n for _, _, n in moves_of(log))
    floor = os.path.join(out, "floor-%s.img" % name)
    floor_image(floor_bin, os.path.getsize(args.stub), image, work, floor)
    m = FLOOR_RE.search(run_twice(floor, "floor: timer"))
    floor_ticks, frequency = int(m.group(1)), int(m.group(2))
    decoded = sum(int(r) for _, _, _, _, r in DECODE_RE.findall(log.replace("\r", "")))
    return {"loader": instructions(ticks, frequency), "floor": instructions(floor_ticks, frequency),
            "frequency": frequency, "moved": moved, "decoded": decoded, "log": log,
            "copied": sum(n for _, s, n in work if s != ZERO and not n & DECODE) - moved,
            "zeroed": sum(n for _, s, n in work if s == ZERO),
            "log_bytes": log.find(KERNEL_FIRST), "image_bytes": os.path.getsize(image)}


def boot_cost(args, out, floor_bin, frequency_box):
    """One row per size: the loader's boot and its floor; the rows of the other options; and
    one row per module count."""
    options = ["-noserial", "-verify", "-noscreen"]
    rows, variants, module_rows = [], [], []
    for mib in SIZES_MIB:
        data = os.path.join(out, "data-%dM.bin" % mib)
        write_data(data, mib)
        image = build_image(args, out, mib, "")
        row = measure(args, out, floor_bin, image, data, "%dM" % mib)
        row["mib"] = mib
        frequency = row["frequency"]
        frequency_box.append(frequency)
        rows.append(row)
        for option in options:
            opt_image = build_image(args, out, mib, option)
            opt_log = run_twice(opt_image, PASSED)
            check_data_module(opt_log, data, opt_image)
            opt_ticks = int(TIMER_RE.search(opt_log).group(1))
            variants.append({"mib": mib, "option": option,
                             "loader": instructions(opt_ticks, frequency),
                             "floor": rows[-1]["floor"],
                             "log_bytes": max(0, opt_log.find(KERNEL_FIRST))})
    for count in MODULE_COUNTS:
        image, data = build_modules_image(args, out, count)
        row = measure(args, out, floor_bin, image, data, "modules-%d" % count)
        row["modules"] = count
        module_rows.append(row)
    return rows, variants, options, module_rows


def moves_of(log):
    return [(int(d, 16), int(s, 16), int(n)) for _, s, d, n in MOVE_RE.findall(log.replace("\r", ""))]


# ---- Real contents: Debian 12's arm64 kernel Image and a cpio archive of files from the same
# package (its modules), about 64 MiB together, stored plainly and compressed ("compress lz4").
REAL_BYTES = 64 << 20
# SD card bus rates of the modes the boards read their card in (SD Physical Layer Simplified
# Specification: High Speed 25 MB/s, DDR50 50 MB/s, SDR104 104 MB/s; the Pi 3 reads in High
# Speed, the Pi 4 in DDR50, the Pi 5 in SDR104), and the read rate taken for the estimate: 80 %
# of the bus rate (command and block overheads; a slower card reads slower still).
SD_BUS = (("Pi 3", 25e6), ("Pi 4", 50e6), ("Pi 5", 104e6))
SD_SHARE = 0.8
SD_RATES = tuple((board, bus * SD_SHARE) for board, bus in SD_BUS)
# Instructions a second on each board's core, one an instruction a cycle at its clock (A53
# 1.2 GHz, A72 1.5 GHz, A76 2.4 GHz): for the decoder's own instructions.
CORE_RATES = (("Pi 3", 1.2e9), ("Pi 4", 1.5e9), ("Pi 5", 2.4e9))


def write_cpio(path, files, root):
    """A cpio archive (newc) of files (paths under root), ownership and times left at 0, so that
    the same files give the same bytes."""
    def header(ino, mode, size, name):
        fields = (ino, mode, 0, 0, 1, 0, size, 0, 0, 0, 0, len(name) + 1, 0)
        h = b"070701" + b"".join(b"%08x" % v for v in fields) + name + b"\0"
        return h + b"\0" * (-len(h) % 4)
    with open(path + ".tmp", "wb") as out:
        for ino, f in enumerate(files, 1):
            with open(os.path.join(root, f), "rb") as src:
                data = src.read()
            out.write(header(ino, 0o100644, len(data), f.encode()) + data + b"\0" * (-len(data) % 4))
        out.write(header(0, 0, 0, b"TRAILER!!!"))
    os.replace(path + ".tmp", path)


def real_inputs(args, out):
    """The kernel Image and a cpio archive of the package's module files in path order, as many
    as make about REAL_BYTES with the Image."""
    linux = os.path.join(args.build, "linux")
    image = os.path.join(linux, "Image")
    if not os.path.exists(os.path.join(linux, ".done")):
        fail("no %s: scripts/setup-boards.sh linux fetches it" % linux)
    cpio = os.path.join(out, "modules.cpio")
    if not os.path.exists(cpio):
        root = os.path.join(linux, "modules")
        files, total = [], os.path.getsize(image)
        for folder, dirs, names in sorted(os.walk(root)):
            dirs.sort()
            for n in sorted(names):
                f = os.path.relpath(os.path.join(folder, n), root)
                size = os.path.getsize(os.path.join(root, f))
                if total + size + 512 > REAL_BYTES:
                    continue
                files.append(f)
                total += size + 512
        write_cpio(cpio, files, root)
    return image, cpio


def real_contents(args, out, floor_bin):
    """The plain and the compressed image of the real contents: loader, floor and bytes."""
    kernel, cpio = (os.path.abspath(p) for p in real_inputs(args, out))
    rows = []
    for compressed in (False, True):
        name = "real-lz4" if compressed else "real"
        lines = []
        with open(os.path.join(HERE, "boot-1M.manifest")) as f:
            lines = [l.rstrip("\n") for l in f if not l.startswith("module")]
        lines += ["module   " + kernel, "module   " + cpio]
        if compressed:
            lines.insert(0, "compress lz4")
        manifest = os.path.join(out, name + ".manifest")
        with open(manifest, "w") as f:
            f.write("\n".join(lines) + "\n")
        image = os.path.join(out, name + ".efi")
        subprocess.run([args.bootimage, "build", manifest, "-o", image, "--stub", args.stub],
                       check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"), stdout=subprocess.DEVNULL)
        row = measure(args, out, floor_bin, image, [kernel, cpio], name)
        row["name"] = "compressed" if compressed else "plain"
        row["kernel_bytes"], row["cpio_bytes"] = os.path.getsize(kernel), os.path.getsize(cpio)
        if compressed:
            # The decoder's own instructions: the floor once more, without the decodes.
            plain_work = work_of_boot(row["log"], args.example, decodes=False)
            path = os.path.join(out, "floor-%s-nodecode.img" % name)
            floor_image(floor_bin, os.path.getsize(args.stub), image, plain_work, path)
            m = FLOOR_RE.search(run_twice(path, "floor: timer"))
            row["decoder"] = row["floor"] - instructions(int(m.group(1)), int(m.group(2)))
        rows.append(row)
    return rows


def real_lines(rows):
    """The rows of the real contents, the estimate with the previous stage's read, and the goals."""
    plain, packed = rows
    lines = ["Real contents: Debian 12's arm64 kernel Image (%s bytes) and a cpio archive of module files "
             "from the same package, %s bytes of module data together, with the example's kernel, root "
             "pager and root task; stored plainly and with `compress lz4`. For the compressed image the "
             "floor adds liblz4's decoder over the same frames (`LZ4_decompress_safe`, the loader's "
             "decoder; its own share measured by the floor without the decodes)."
             % (grouped(plain["kernel_bytes"]), grouped(plain["kernel_bytes"] + plain["cpio_bytes"])), "",
             "| image | image bytes | bytes decoded | loader | floor | loader / floor | decoder in the floor | log bytes |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %s | %s | %s | %s | %s | %.3f | %s | %s |" % (
            r["name"], grouped(r["image_bytes"]), grouped(r["decoded"]), grouped(r["loader"]),
            grouped(r["floor"]), r["loader"] / r["floor"], grouped(r.get("decoder", 0)), grouped(r["log_bytes"])))
    s_per_byte = BITS_PER_BYTE / BAUD
    lines += ["", "Estimated boot on the boards, the previous stage's read of the image included (an estimate, "
              "not a measurement: the image read at %.0f %% of the bus rate of the card mode the board uses, "
              "%s (bus rates from the SD Physical Layer Simplified Specification's High Speed, DDR50 and "
              "SDR104 modes; a slower card reads slower); the loader's copies and fills at the copy "
              "bandwidths above; the decoder's own instructions, its stores included, at one a cycle at %s; "
              "the log at 115200 baud):"
              % (100 * SD_SHARE, ", ".join("%s %.0f of %.0f MB/s" % (b, r / 1e6, bus / 1e6)
                                            for (b, r), (_, bus) in zip(SD_RATES, SD_BUS)),
                 ", ".join("%s %.1f GHz" % (b, r / 1e9) for b, r in CORE_RATES)), "",
              "| image | " + " | ".join("%s read + loader" % b for b, _ in SD_RATES) + " |",
              "|---|" + "---|" * len(SD_RATES)]
    totals = []
    for r in rows:
        cells, t = [], []
        for (board, rate), (_, core, bw), (_, ips) in zip(SD_RATES, BOARDS, CORE_RATES):
            read = r["image_bytes"] / rate
            loader = (r["moved"] + r["copied"] + r["zeroed"]) / bw + \
                r.get("decoder", 0) / ips + r["log_bytes"] * s_per_byte
            t.append(read + loader)
            cells.append("%.2f s + %.0f ms" % (read, loader * 1000))
        totals.append(t)
        lines.append("| %s | %s |" % (r["name"], " | ".join(cells)))
    ratio = packed["image_bytes"] / plain["image_bytes"]
    pi4 = totals[0][1] - totals[1][1]
    lines += ["", "Goals: the compressed image is %.3f of the plain one (goal: at most 0.45); the loader on it "
              "takes %.3f of its floor (goal: at most 1.10); the estimated boot on a Pi 4 is %.2f s shorter "
              "(goal: at least 0.9 s)." % (ratio, packed["loader"] / packed["floor"], pi4)]
    return lines


def uboot_cost(args, out, frequency):
    """Instructions from reset to the kernel entry under U-Boot, per size: kernel.elf and the
    data file read from the SD card, bootelf loads the kernel, go starts it."""
    build = args.build
    binary = qemu_harness.uboot_binary(build, "raspi3b")
    kernel = os.path.join(args.example, "kernel.elf")
    segs, entry = elf_segments(kernel)
    kopts = [p for p in segs if p[0] == PT_KERNEL_OPTIONS]
    if not kopts:
        fail("%s: no kernel options segment" % kernel)
    uart = kopts[0][3] + 0x10   # the options record's UART field (kernel_uart.h layout)
    # As this loader's Raspberry Pi 3 platform fills it: the mini UART, register shift 2.
    fill_uart = "mw.b 0x%x 2; mw.l 0x%x 0x3f215040; mw.l 0x%x 0" % (uart + 0x12, uart + 0x14, uart + 0x18)
    rows = []
    for mib in SIZES_MIB:
        data = os.path.join(out, "data-%dM.bin" % mib)
        bootcmd = ("fatload mmc 0:1 ${kernel_addr_r} kernel.elf; "
                   "fatload mmc 0:1 ${ramdisk_addr_r} data.bin; "
                   "bootelf ${kernel_addr_r}; %s; go 0x%x" % (fill_uart, entry))
        env = qemu_harness.uboot_env(bootcmd, binary, extra={"autostart": "no"})
        card = qemu_harness.Sd_card({"kernel.elf": kernel, "data.bin": data}, env=env)
        try:
            seen = []
            for _ in range(2):
                b = qemu_harness.Boot(qemu_harness.uboot_raspi(build, "raspi3b", card, extra=ICOUNT),
                                      "U-Boot bootelf, %d MiB" % mib, timeout=600)
                b.wait_for("\nentry state: ")   # the line behind the timer's
                b.kill()
                m = TIMER_RE.search(b.text())
                if not m:
                    fail("U-Boot boot: no timer line\n%s" % b.text()[-3000:])
                seen.append(int(m.group(1)))
            if seen[0] != seen[1]:
                fail("U-Boot boot, %d MiB: two boots took %d and %d ticks" % (mib, seen[0], seen[1]))
        finally:
            card.remove()
        rows.append((mib, instructions(seen[0], frequency)))
    return rows


def timed(cmd, shell=False):
    t = time.perf_counter()
    subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def build_throughput(args, out, runs=9):
    """Wall time of "bootimage build" for the 64 MiB manifest and of "cat FILES | tee OUT |
    md5sum" over the same input files (reads, hashes and writes the same bytes), alternating,
    page cache warm; medians and minima.  Both outputs are removed before each run, so that no
    run pays for dropping the previous one's file."""
    manifest = os.path.join(HERE, "boot-64M.manifest")
    local = os.path.join(out, "throughput.manifest")
    shutil.copy(manifest, local)
    files = [args.stub] + [os.path.join(out, f) for f in
                           ("kernel.elf", "tessel.elf", "roottask.elf", "data-64M.bin")]
    image = os.path.join(out, "throughput.efi")
    copy = os.path.join(out, "throughput.cat")
    build_cmd = [args.bootimage, "build", local, "-o", image, "--stub", args.stub]
    baseline_cmd = "cat %s | tee %s | md5sum" % (" ".join(files), copy)
    build, baseline = [], []
    for i in range(runs + 1):
        for f in (image, copy):
            if os.path.exists(f):
                os.remove(f)
        b, d = timed(build_cmd), timed(baseline_cmd, shell=True)
        if i:                  # the first round only warms the page cache
            build.append(b)
            baseline.append(d)
    out_size = os.path.getsize(image)
    for f in (image, copy):
        os.remove(f)
    size = sum(os.path.getsize(f) for f in files)
    return size, out_size, build, baseline


def grouped(n):
    return "{:,}".format(n)


def estimate_lines(rows, module_rows, screen_per_byte):
    """Per image, the loader's estimated time on each board with caches on: the bytes it copies
    and zeroes at the board's copy bandwidth, plus its log at 115200 baud, plus the screen's
    instructions (per logged byte, as measured) at one a cycle at the core's clock."""
    s_per_byte = BITS_PER_BYTE / BAUD
    lines = ["Estimated time of the loader on the boards with caches on (an estimate, not a "
             "measurement: bytes moved, copied and zeroed at a copy bandwidth from public memcpy "
             "figures for the board's core, %s; plus the log's bytes at 115200 baud, 10 bits a "
             "byte; plus the screen, %.0f instructions a logged byte at one a cycle at the core's "
             "clock, %s; the other instructions around them are left out):"
             % (", ".join("%s %s %.0f GB/s" % (b, core, bw / 1e9) for b, core, bw in BOARDS),
                screen_per_byte, ", ".join("%s %.1f GHz" % (b, CLOCKS[b] / 1e9) for b, _, _ in BOARDS)),
             "",
             "| image | bytes copied and zeroed | log bytes | "
             + " | ".join("%s (log share)" % b for b, _, _ in BOARDS) + " |",
             "|---|---|---|" + "---|" * len(BOARDS)]
    named = [("%d MiB" % r["mib"], r) for r in rows] + \
            [("%d modules" % r["modules"], r) for r in module_rows]
    for name, r in named:
        copy = r["moved"] + r["copied"] + r["zeroed"]
        log_s = r["log_bytes"] * s_per_byte
        cells = []
        for board, _, bw in BOARDS:
            total = copy / bw + log_s + r["log_bytes"] * screen_per_byte / CLOCKS[board]
            cells.append("%.1f ms (%.0f %%)" % (total * 1000, 100 * log_s / total))
        lines.append("| %s | %s | %s | %s |" % (name, grouped(copy), grouped(r["log_bytes"]),
                                               " | ".join(cells)))
    return lines


def screen_lines(rows, variants):
    """What the screen costs: each size's boot with the screen on (the rows above) against the
    same image with -noscreen, in all and per byte the loader logged."""
    lines = ["The screen (QEMU raspi3b's 640x480 frame buffer, the log drawn on it): the boot "
             "with the screen on minus the same image with `-noscreen` (no frame buffer asked "
             "for, nothing drawn):", "",
             "| module data | screen on | `-noscreen` | the screen's cost | log bytes | per logged byte |",
             "|---|---|---|---|---|---|"]
    per_byte = []
    for r in rows:
        off = [v for v in variants if v["mib"] == r["mib"] and v["option"] == "-noscreen"]
        if not off:
            continue
        cost = r["loader"] - off[0]["loader"]
        per_byte.append(cost / max(1, r["log_bytes"]))
        lines.append("| %d MiB | %s | %s | %s | %s | %.1f |" % (
            r["mib"], grouped(r["loader"]), grouped(off[0]["loader"]), grouped(cost),
            grouped(r["log_bytes"]), per_byte[-1]))
    return lines, max(per_byte) if per_byte else 0.0


def tables(rows, variants, options, module_rows, peer, frequency):
    ms_per_byte = BITS_PER_BYTE * 1000.0 / BAUD
    lines = ["Boot cost on QEMU raspi3b, `-icount shift=%d,sleep=off`: instructions from reset to "
             "the kernel entry (counter at %s Hz, one tick = %d instructions)."
             % (ICOUNT_SHIFT, grouped(frequency), 1_000_000_000 // frequency), "",
             "| module data | bytes moved | bytes copied | bytes zeroed | loader | floor "
             "| loader / floor | log bytes | log at 115200 baud |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| %d MiB | %s | %s | %s | %s | %s | %.3f | %s | %.1f ms |" % (
            r["mib"], grouped(r["moved"]), grouped(r["copied"]), grouped(r["zeroed"]),
            grouped(r["loader"]), grouped(r["floor"]), r["loader"] / r["floor"],
            grouped(r["log_bytes"]), r["log_bytes"] * ms_per_byte))
    lines += ["", "Fixed cost (1 MiB loader minus its floor): %s instructions."
              % grouped(rows[0]["loader"] - rows[0]["floor"]), "",
              "The same images with a loader option (the floor is the one of the image without "
              "it):", "", "| module data | option | loader | loader / floor | log bytes |",
              "|---|---|---|---|---|"]
    for v in variants:
        lines.append("| %d MiB | `%s` | %s | %.3f | %s |" % (
            v["mib"], v["option"], grouped(v["loader"]), v["loader"] / v["floor"],
            grouped(v["log_bytes"])))
    screen, screen_per_byte = screen_lines(rows, variants)
    lines += [""] + screen
    lines += ["", "The example system with more modules (kernel, root pager, root task and data "
              "modules of %s bytes each):" % grouped(MODULE_BYTES), "",
              "| modules | bytes moved | loader | floor | loader / floor | loader minus floor "
              "| log bytes |", "|---|---|---|---|---|---|---|"]
    for r in module_rows:
        lines.append("| %d | %s | %s | %s | %.3f | %s | %s |" % (
            r["modules"], grouped(r["moved"]), grouped(r["loader"]), grouped(r["floor"]),
            r["loader"] / r["floor"], grouped(r["loader"] - r["floor"]), grouped(r["log_bytes"])))
    first, last = module_rows[0], module_rows[-1]
    span = last["modules"] - first["modules"]
    per_module = ((last["loader"] - last["floor"]) - (first["loader"] - first["floor"])) / span
    lines += ["", "Fixed cost per module (loader minus floor, %d modules against %d): %s "
              "instructions, %.1f log bytes." % (
                  last["modules"], first["modules"], grouped(round(per_module)),
                  (last["log_bytes"] - first["log_bytes"]) / span)]
    lines += [""] + estimate_lines(rows, module_rows, screen_per_byte)
    if peer:
        lines += ["", "Peer: Debian's U-Boot (rpi_3 build, real Raspberry Pi 3 device tree, same "
                  "machine and icount) loading the same kernel ELF and data file from the SD card "
                  "with `bootelf` and starting it with `go`:", "",
                  "| module data | U-Boot | this loader | U-Boot / this loader |",
                  "|---|---|---|---|"]
        for (mib, uboot), r in zip(peer, rows):
            lines.append("| %d MiB | %s | %s | %.1f |" % (mib, grouped(uboot), grouped(r["loader"]),
                                                       uboot / r["loader"]))
    return "\n".join(lines)


def rewrite_tables(path, text):
    with open(path) as f:
        doc = f.read()
    begin, end = doc.find(TABLES_BEGIN), doc.find(TABLES_END)
    if begin < 0 or end < begin:
        fail("%s: the bench's marker lines are missing" % path)
    doc = doc[:begin + len(TABLES_BEGIN)] + "\n\n" + text + "\n\n" + doc[end:]
    with open(path + ".tmp", "w") as f:
        f.write(doc)
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description="Boot-cost bench")
    ap.add_argument("out")
    ap.add_argument("--stub", required=True)
    ap.add_argument("--bootimage", required=True)
    ap.add_argument("--example", required=True, help="folder with kernel.elf, tessel.elf, roottask.elf")
    ap.add_argument("--build", required=True, help="the build folder (U-Boot, device trees)")
    ap.add_argument("--cross", default="aarch64-linux-gnu-")
    ap.add_argument("--tables", help="rewrite the bench's part of this file")
    ap.add_argument("--real-only", action="store_true", help="only the real contents' rows (printed)")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    for f in ("kernel.elf", "tessel.elf", "roottask.elf"):
        shutil.copy(os.path.join(args.example, f), os.path.join(out, f))
    args.example = out

    frequency = []
    floor_bin = build_floor(out, args.cross, args.build)
    real = real_lines(real_contents(args, out, floor_bin))
    if args.real_only:
        print("\n".join(real))
        return
    rows, variants, options, module_rows = boot_cost(args, out, floor_bin, frequency)
    peer = uboot_cost(args, out, frequency[0])
    text = tables(rows, variants, options, module_rows, peer, frequency[0]) + "\n\n" + "\n".join(real)
    print(text)

    size, out_size, build, baseline = build_throughput(args, out)
    mb, md = statistics.median(build), statistics.median(baseline)
    throughput = ("`bootimage build` of the 64 MiB manifest (%s bytes in, %s out), %d alternating "
                  "runs: median %.3f s (minimum %.3f s); `cat FILES | tee OUT | md5sum` over the "
                  "same files: median %.3f s (minimum %.3f s); ratio of medians %.2f, of minima "
                  "%.2f (wall clock: varies with the machine's load)."
                  % (grouped(size), grouped(out_size), len(build), mb, min(build), md,
                     min(baseline), mb / md, min(build) / min(baseline)))
    print()
    print(throughput)
    if args.tables:
        rewrite_tables(args.tables, text + "\n\n" + throughput)


if __name__ == "__main__":
    main()
