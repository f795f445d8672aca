"""End-to-end boots of the example system on every entry path, and the boots that must stop.

Each boot reads the serial line and ends on QEMU's own exit (watchdog or PSCI reset with
-no-reboot); the kernel's report is checked line by line against the files it was built from.
"""
import atexit
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from qemu_harness import Boot, Failure, run_tests, Uefi_disk, raspi3b, virt_raw

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
EX = os.path.join(BUILD, "example")
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
PASSED = "example kernel: all checks passed"
PROMPT = "\r\n\x1b[1mKey press reboots...\x1b[m\r\n"


def build_image(name, lines, check=True):
    """Builds an image from manifest lines naming files of the example folder (check=False:
    without the kernel checks, for an image made to stop).  Its folder is removed when the test
    program ends."""
    d = tempfile.mkdtemp(prefix="img-")
    atexit.register(shutil.rmtree, d, True)
    manifest = os.path.join(d, name + ".manifest")
    with open(manifest, "w") as f:
        f.write("\n".join(l.replace("@EX@", EX) for l in lines) + "\n")
    image = os.path.join(d, name + ".efi")
    subprocess.run([BOOTIMAGE, "build", manifest, "-o", image, "--stub", os.path.join(BUILD, "bootstrap.efi")]
                   + ([] if check else ["--no-check"]), check=True, capture_output=True, timeout=120)
    return image


# The example system's sources (its manifests; the build folder's copies may outlive one).
EXAMPLE_SOURCES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                               "example")


def manifest_lines(name, extra_option="", cmdline=None):
    """The example's manifest example/NAME.manifest as lines for a manifest elsewhere: file
    paths made absolute in the build's example folder, comments left out, the loader's command
    line with extra_option behind it (or cmdline in its place)."""
    lines = []
    with open(os.path.join(EXAMPLE_SOURCES, name + ".manifest")) as f:
        for line in f:
            words = line.split("#")[0].split()
            if not words:
                continue
            if words[0] == "cmdline":
                words = ["cmdline"] + (cmdline.split() if cmdline is not None else words[1:])
                lines.append(" ".join(words + ([extra_option] if extra_option else [])))
            elif words[0] in ("kernel", "tessel", "roottask", "module"):
                lines.append(" ".join([words[0], os.path.join(EX, words[1])] + words[2:]))
            else:
                lines.append(" ".join(words))
    return lines


def loader_log(text):
    """The loader's log as the serial line showed it, from its banner to the end of the
    "Starting kernel" line, LF for CR LF; None when the line does not show both."""
    # The firmware's own Print ("No Graphics" under UEFI) reaches the line but not the log.
    text = text.replace("\r", "").replace("No Graphics\n", "")
    start = text.find("\nWz Bootstrapper\n")
    end = text.find("\n", text.find("  Starting kernel ", max(start, 0)) + 1)
    if start < 0 or "  Starting kernel " not in text[start:] or end < 0:
        return None
    return text[start:end + 1]


def check_log_module(b, entry):
    """The module ".log" holds the loader's log up to the kernel call, as the serial line showed
    it (where the line shows it: under -noserial the kernel's own check stands alone)."""
    if "log module: holds the loader's banner and its last line" not in b.text():
        raise Failure(b, "the kernel did not find the loader's banner and last line in .log")
    log = loader_log(b.text())
    if log is None:
        return
    size = int(entry[3], 16) - int(entry[2], 16)
    crc = zlib.crc32(log.encode("latin-1")) & 0xFFFFFFFF
    if size != len(log) or int(entry[4], 16) != crc:
        raise Failure(b, ".log: %d bytes crc32 %s, the serial log %d bytes crc32 %08x"
                      % (size, entry[4], len(log), crc))


def check_report(b, expect_modules, expect_fdt=False):
    """Checks the kernel's module lines against the files: kind, command line and digest.

    expect_modules lists (file, kind): a file of the example folder, or a path elsewhere."""
    text = b.text()
    mods = re.findall(r'module (\d+) kind (\d+) \[0x([0-9a-f]+), 0x([0-9a-f]+)\) crc32 0x([0-9a-f]+) '
                      r'cmdline "([^"]*)"', text)
    names = [m[5].split(" ")[0] for m in mods]
    internal = ([".fdt"] if expect_fdt else []) + [".log"]
    want = [os.path.basename(n) for n, _ in expect_modules] + internal
    if names != want:
        raise Failure(b, "module entries %s, expected %s" % (names, want))
    for m in mods[len(expect_modules):]:
        if m[1] != "0":
            raise Failure(b, "internal module %s of kind %s" % (m[5], m[1]))
    check_log_module(b, mods[-1])
    for (name, kind), m in zip(expect_modules, mods):
        with open(os.path.join(EX, name), "rb") as f:
            crc = zlib.crc32(f.read()) & 0xFFFFFFFF
        if int(m[1]) != kind or int(m[4], 16) != crc:
            raise Failure(b, "module %s: kind %s crc %s, expected kind %d crc %08x"
                          % (name, m[1], m[4], kind, crc))
    for needle in ("tessel segments: ok", "roottask segments: ok", PASSED):
        if needle not in text:
            raise Failure(b, "missing %r" % needle)


# The cores QEMU models on the paths: Arm's part number (MIDR_EL1 bits 4-15, implementer 0x41),
# its name, and the physical address size its reference manual gives.
CPUS = {"cortex-a53": (0xD03, "Cortex-A53", 40), "cortex-a57": (0xD07, "Cortex-A57", 44),
        "cortex-a72": (0xD08, "Cortex-A72", 44), "cortex-a76": (0xD0B, "Cortex-A76", 40)}
QEMU_TIMER_HZ = 62500000             # the generic timer's frequency QEMU gives every machine
PA_BITS = [32, 36, 40, 42, 44, 48, 52]  # ID_AA64MMFR0_EL1.PARange 0-6
CACHE_KINDS = {1: ["instruction"], 2: ["data"], 3: ["instruction", "data"], 4: ["unified"]}  # CLIDR Ctype
# The Raspberry Pi 3's QEMU model: its mailbox's revision code, the memory that code gives, and
# the RAM the loader describes (0 - 0x3bffffff).
RASPI3B_REVISION = (0xA02082, 1024, 960)


def check_board_report(b, cpu, el, revision=None, cores=4):
    """The board report's lines against the architecture's definitions and what QEMU models:
    the core by part number and name, QEMU's timer frequency, each cache level CLIDR_EL1 names
    with its CCSIDR_EL1 decoded, the physical address size, the level and those below it, the
    loader's time in microseconds, the revision (code, its memory, the RAM described) on the
    Pi 3 and 4, each of the machine's cores (four on the Raspberry Pi models; QEMU's virt board
    has one unless told), and the count line with no failure."""
    text = b.text().replace("\r", "")

    def line(pattern):
        m = re.search("^board: " + pattern + "$", text, re.M)
        if not m:
            raise Failure(b, "no board report line matching %r" % pattern)
        return m.groups()

    part, name, pa = CPUS[cpu]
    shown, variant, revision_digit, midr = line(r"cpu Arm (\S+) r(\d+)p(\d+) \(MIDR_EL1 0x([0-9a-f]+)\)")
    midr = int(midr, 16)
    if (midr >> 24 != 0x41 or (midr >> 4) & 0xFFF != part or shown != name
            or (int(variant), int(revision_digit)) != ((midr >> 20) & 0xF, midr & 0xF)):
        raise Failure(b, "cpu line: %s r%sp%s, MIDR %#x; expected %s (part %#x)"
                      % (shown, variant, revision_digit, midr, name, part))
    if line(r"timer CNTFRQ_EL0 (\d+) Hz") != (str(QEMU_TIMER_HZ),):
        raise Failure(b, "timer frequency is not QEMU's %d Hz" % QEMU_TIMER_HZ)
    clidr = int(line(r"caches CLIDR_EL1 0x([0-9a-f]+), LoC \d+, LoUU \d+")[0], 16)
    caches = re.findall(r"^board: cache L(\d) (\w+): (\d+) KiB, (\d+) ways, (\d+) sets, "
                        r"(\d+)-byte lines \(CCSIDR_EL1 0x([0-9a-f]+)\)$", text, re.M)
    want = [(str(n + 1), kind) for n in range(7) for kind in CACHE_KINDS.get((clidr >> 3 * n) & 7, [])
            if all((clidr >> 3 * k) & 7 for k in range(n + 1))]
    if [(c[0], c[1]) for c in caches] != want or not want:
        raise Failure(b, "cache lines %s, CLIDR %#x names %s" % ([c[:2] for c in caches], clidr, want))
    for level, kind, kib, ways, sets, size, ccsidr in caches:
        c = int(ccsidr, 16)
        decoded = (16 << (c & 7), ((c >> 3) & 0x3FF) + 1, ((c >> 13) & 0x7FFF) + 1)
        if (int(size), int(ways), int(sets)) != decoded or int(kib) * 1024 != decoded[0] * decoded[1] * decoded[2]:
            raise Failure(b, "L%s %s: %s KiB %s ways %s sets %s-byte lines, CCSIDR %#x gives %s"
                          % (level, kind, kib, ways, sets, size, c, decoded))
    bits, parange = line(r"physical address size (\d+) bits \(ID_AA64MMFR0_EL1.PARange (\d)\)")
    if int(bits) != pa or PA_BITS[int(parange)] != pa:
        raise Failure(b, "physical address size %s bits (PARange %s), expected %d" % (bits, parange, pa))
    level, below, implemented, pfr0 = line(r"exception level EL(\d), below it((?: EL\d)*), "
                                           r"implemented((?: EL\d)+) \(ID_AA64PFR0_EL1 0x([0-9a-f]+)\)")
    pfr0 = int(pfr0, 16)
    present = [n for n in range(4) if (pfr0 >> 4 * n) & 0xF]
    if (int(level) != el or below.split() != ["EL%d" % n for n in reversed(present) if n < el]
            or implemented.split() != ["EL%d" % n for n in present]):
        raise Failure(b, "exception level line EL%s below%s implemented%s, PFR0 %#x, expected EL%d"
                      % (level, below, implemented, pfr0, el))
    us, ticks = line(r"loader from reset to the kernel entry (\d+) us \((\d+) ticks\)")
    entered = re.search(r"example kernel: entered at EL\d, timer (\d+)", text)
    if not entered or ticks != entered.group(1) or int(us) != int(ticks) * 1000000 // QEMU_TIMER_HZ:
        raise Failure(b, "loader time %s us of %s ticks" % (us, ticks))
    if revision:
        code, memory, ram = revision
        if line(r"revision 0x([0-9a-f]+), memory (\d+) MiB by the revision, (\d+) MiB RAM in the "
                r"kernel info page") != ("%08x" % code, str(memory), str(ram)):
            raise Failure(b, "revision line: expected %#x, %d MiB, %d MiB RAM" % revision)
    else:
        line(r"revision none \(the firmware's mailbox is the Raspberry Pi 3's and 4's\), \d+ MiB "
             r"RAM in the kernel info page")
    seen = re.findall(r"^board: core (\d) mpidr 0x([0-9a-f]+) EL(\d)$", text, re.M)
    if seen != [(str(n), "%08x" % (0x80000000 | n), str(el)) for n in range(cores)]:
        raise Failure(b, "core lines %s, expected %d cores" % (seen, cores))
    count = re.search(r"^board report: (\d+) checks passed, (\d+) failed$", text, re.M)
    if not count or int(count.group(1)) == 0 or count.group(2) != "0":
        raise Failure(b, "no \"board report: N checks passed, 0 failed\" line")


EXAMPLE_MODULES = [("kernel.elf", 1), ("tessel.elf", 2), ("roottask.elf", 3),
                   ("data-4k.bin", 0), ("data-odd.bin", 0), ("hello.txt", 0)]


def raspi3b_raw():
    b = Boot(raspi3b(os.path.join(EX, "bootstrap.efi")), "example on raspi3b, raw entry")
    for needle in ("\r\nWz Bootstrapper\r\n", "  Build: #",
                   "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]\r\n",
                   "  RAM: 0000000000000000 - 000000003bffffff: 983040kB\r\n",
                   "  Total RAM: 960MB\r\n", "  Scanning kernel.elf\r\n",
                   "  Moving up to 6 modules to 1100000 (the first free RAM behind 1100000)\r\n", "  moving module ",
                   "  Loading kernel.elf\r\n", "  Loading tessel.elf\r\n",
                   "  Loading roottask.elf\r\n",
                   "  found node 0 kernel info page (via ELF) at ",
                   "Regions of list 'regions'\r\n", "  Starting kernel kernel.elf at 00200000\r\n",
                   " node 0 platform rpi\r\n", PASSED):
        b.wait_for(needle)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    text = b.text()
    final_dump = text[text.rfind("Regions of list 'regions'"):text.find("  Starting kernel")]
    if "bootstrap" in final_dump:
        raise Failure(b, "the final region dump still holds the loader's own range")
    check_report(b, EXAMPLE_MODULES)
    check_board_report(b, "cortex-a53", 2, RASPI3B_REVISION)
    check_raw_entry_stack(b, os.path.join(EX, "bootstrap.efi"))


def check_raw_entry_stack(b, image):
    """The kernel contract's raw entry: all interrupts masked, called on the loader's own stack
    inside its image (at the arm64 header's text_offset, 0x80000), which the kernel info page
    describes as RAM and not as reserved."""
    text = b.text()
    m = re.search(r"entry state: .* daif 0x([0-9a-f]+) sp 0x([0-9a-f]+)\r\n", text)
    if not m or int(m.group(1), 16) != 0x3C0:
        raise Failure(b, "the kernel was not entered with all interrupts masked")
    sp = int(m.group(2), 16)
    info = json.loads(subprocess.run([BOOTIMAGE, "inspect", "--json", image], check=True,
                                     capture_output=True, text=True, timeout=120).stdout)["image_info"]
    if not 0x80000 < sp <= 0x80000 + info["loader_end"]:
        raise Failure(b, "entry stack %x outside the loader's image" % sp)
    # The loader's exception vectors are given back: VBAR as QEMU's stub leaves it (0).
    vbar = re.search(r"entry state: .* vbar 0x([0-9a-f]+) ", text)
    if not vbar or int(vbar.group(1), 16) != 0:
        raise Failure(b, "VBAR at the kernel entry is not the firmware's 0")
    covering = [int(t, 16) for lo, hi, t in re.findall(r"mem: 0x([0-9a-f]+) - 0x([0-9a-f]+) type 0x([0-9a-f]+) ", text)
                if int(lo, 16) <= sp - 1 <= int(hi, 16)]
    if covering != [1]:
        raise Failure(b, "descriptors over the entry stack: types %s, expected only RAM" % covering)


# AAVMF on virt: three cores, each at EL1 and at EL2; the serial port and PSCI from the ACPI
# tables, or from the device tree when QEMU gives no ACPI tables; with a frame buffer (ramfb)
# the root task gets its VBE description.
UEFI_MACHINES = [(cpu, virtualization, (), "ACPI SPCR") for cpu in ("cortex-a57", "cortex-a72", "cortex-a76")
                 for virtualization in (False, True)] + [
    ("cortex-a72", False, ("-M", "virt,acpi=off"), "device tree"),
    ("cortex-a72", False, ("-device", "ramfb"), "ACPI SPCR"),
]


def check_move_line(b):
    """The line before the module moves names where they go: the lowest place a move line gives
    (the modules are packed from there), the first free RAM at or behind the module address."""
    text = b.text()
    line = re.search(r"  Moving up to \d+ modules to ([0-9a-f]+) \(the first free RAM behind ([0-9a-f]+)\)\r\n", text)
    targets = [int(d, 16) for d in re.findall(r"  moving module \d+ \{ [0-9a-f]+-[0-9a-f]+ \} -> \{ ([0-9a-f]+)-", text)]
    if not line or not targets or int(line.group(1), 16) != min(targets) or \
            int(line.group(1), 16) < int(line.group(2), 16):
        raise Failure(b, "the move line does not say where the modules go (moves to %s)" % [hex(t) for t in targets])


def uefi_test(cpu, virtualization, extra, source):
    """Any AArch64 UEFI machine, with no -mem= and no preset of any device register.  The whole
    log is seen (firmware console, then the virt PL011), and the kernel is entered at the
    firmware's level with the MMU off and told about the virt PL011."""
    el = 2 if virtualization else 1

    def test():
        disk = Uefi_disk(os.path.join(EX, "bootstrap.efi"))
        try:
            b = Boot(disk.args(cpu=cpu, virtualization=virtualization, extra=extra),
                     "example under UEFI on virt (%s, EL%d %s)" % (cpu, el, " ".join(extra)))
            for needle in ("EFI Wz::Bootstrap", "\r\nWz Bootstrapper\r\n",
                           "  UEFI: serial port pl011 at 9000000, irq 33, from the %s\r\n" % source,
                           "  Total RAM: ", "Regions of list 'regions'\r\n",
                           "  Starting kernel kernel.elf at ",
                           "  UEFI boot services ended, console on the pl011 at 9000000\r\n",
                           "example kernel: entered at EL%d" % el,
                           " node 0 platform uefi-psci-%s\r\n" % ("smc" if el == 2 else "hvc"),
                           PASSED):
                b.wait_for(needle)
            if b.wait_exit() != 0:
                raise Failure(b, "QEMU exit status")
        finally:
            disk.remove()
        check_report(b, EXAMPLE_MODULES, expect_fdt=source == "device tree")
        check_board_report(b, cpu, el, cores=1)
        check_move_line(b)
        text = b.text()
        if not re.search(r"uart: base_baud \d+ baud \d+ irq 33 shift 0 byte13 2 "
                         r"base 0x09000000\r\n", text):
            raise Failure(b, "the kernel's UART record is not the virt PL011's")
        sctlr = re.search(r"entry state: sctlr 0x([0-9a-f]+) ", text)
        if not sctlr or int(sctlr.group(1), 16) & 0x5:
            raise Failure(b, "the kernel was not entered with MMU and data cache off")
        if not re.search(r"entry state: .* daif 0x3c0 ", text):
            raise Failure(b, "the kernel was not entered with all interrupts masked")
        if "the loader's stack" in text:
            raise Failure(b, "the loader found its stack in memory AAVMF's map reports free")
        graphics = "ramfb" in extra
        flags = re.search(r"mbi: 0x[0-9a-f]+ flags 0x([0-9a-f]+) ", text)
        if not flags or bool(int(flags.group(1), 16) & 0x800) != graphics:
            raise Failure(b, "video information flag of the module info block")
        if graphics and not re.search(r"mem: 0x[0-9a-f]+ - 0x[0-9a-f]+ type 0xe sub 0x6 ", text):
            raise Failure(b, "the VBE block is not reserved in the kernel info page")

    test.__name__ = "uefi_%s_el%d%s" % (cpu.replace("-", "_"), el,
                                        "".join("_" + re.sub(r"\W", "_", x) for x in extra[1:]))
    return test


def rpi5_path():
    b = Boot(virt_raw(os.path.join(EX, "virt-a76.efi")), "Raspberry Pi 5 path on virt (A76, EL2)")
    b.wait_for(" node 0 platform rpi\r\n")
    b.wait_for(PASSED)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    check_report(b, EXAMPLE_MODULES, expect_fdt=True)
    check_board_report(b, "cortex-a76", 2, cores=1)
    text = b.text()
    if not re.search(r"mem: 0x0000000040000000 - 0x[0-9a-f]+ type 0x1 ", text):
        raise Failure(b, "no RAM descriptor from the device tree at 0x40000000")
    if " release 0x0\r\n" not in text:
        raise Failure(b, "release address is not 0")


def noserial():
    image = build_image("noserial", ["cmdline bootstrap -noserial",
                                     "kernel @EX@/kernel.elf",
                                     "tessel @EX@/tessel.elf", "roottask @EX@/roottask.elf"])
    b = Boot(raspi3b(image), "-noserial")
    b.wait_for(PASSED)
    b.wait_exit()
    text = b.text()
    if "Wz Bootstrapper" in text or "Starting kernel" in text:
        raise Failure(b, "the loader printed with -noserial")
    m = re.search(r"options: flags 0x([0-9a-f]+)", text)
    if not m or not int(m.group(1), 16) & 4:
        raise Failure(b, "flag 4 missing in the kernel options page")


def hyp_kernel_at_el1():
    # Under UEFI the loader's console is the firmware's until the firmware is left, so the stop
    # is seen, the key is read from the firmware console and the reset goes through the
    # firmware's ResetSystem.
    image = build_image("hyp", ["kernel @EX@/kernel-hyp.elf",
                                "tessel @EX@/tessel.elf", "roottask @EX@/roottask.elf"])
    disk = Uefi_disk(image)
    try:
        b = Boot(disk.args(), "kernel needing EL2 under UEFI at EL1")
        b.wait_for("EFI Wz::Bootstrap")
        # The firmware console shows the prompt's escape codes as "?".
        b.wait_for("Kernel requires EL2 (virtualization) but running in EL1.\r\n")
        b.wait_for("Key press reboots...")
        b.send("k")
        b.wait_for("Rebooting.\r\n")
        if b.wait_exit() != 0:
            raise Failure(b, "QEMU exit status")
        if "example kernel" in b.text():
            raise Failure(b, "the kernel was entered")
    finally:
        disk.remove()


def preset_and_verify():
    """-presetmem fills free RAM but leaves the ELF files the module info block lists (the
    kernel compares the root pager's and root task's segments with them); -verify passes."""
    image = build_image("preset", ["cmdline bootstrap -modaddr 0x01100000 -presetmem=0x1AA -verify",
                                   "kernel @EX@/kernel.elf",
                                   "tessel @EX@/tessel.elf", "roottask @EX@/roottask.elf -verbose example",
                                   "module @EX@/data-4k.bin", "module @EX@/data-odd.bin first second",
                                   "module @EX@/hello.txt"])
    b = Boot(raspi3b(image), "-presetmem=0x1AA -verify")
    b.wait_for("  Verifying 6 modules\r\n")
    b.wait_for("Presetting memory ")
    b.wait_for(PASSED)
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    check_report(b, EXAMPLE_MODULES)


# Damage done to an image after it was built (the builder refuses to write such images); each
# returns nothing and changes data in place.
def module_byte_changed(data):
    with open(os.path.join(EX, "hello.txt"), "rb") as h:
        data[data.rindex(h.read())] = ord("J")


def size_of_image_enlarged(data):
    opt = struct.unpack_from("<I", data, 0x3c)[0] + 24
    struct.pack_into("<I", data, opt + 56, struct.unpack_from("<I", data, opt + 56)[0] + 0x100000)


def kernel_entry_0(data):
    with open(os.path.join(EX, "kernel.elf"), "rb") as k:
        at = data.index(k.read())
    struct.pack_into("<Q", data, at + 24, 0)


KERNEL = "kernel @EX@/kernel.elf"
BINARIES = ["tessel @EX@/tessel.elf", "roottask @EX@/roottask.elf"]

# Boots on raspi3b that must stop at the key prompt with their reason, then reset on a key:
# (test name, manifest lines, damage or None, texts seen in order before the prompt, a text that
# must not come before the stop).
STOPS = [
    ("no_kernel", BINARIES + ["module @EX@/hello.txt"], None,
     ["No kernel module available\r\n" + PROMPT], None),
    # The example kernel's entry returns after its checks.
    ("kernel_returns", ["kernel @EX@/kernel.elf -return"] + BINARIES,
     None, [PASSED], None),
    # -verify stops at the first module whose bytes differ from its record's digest, before
    # any binary is scanned.
    ("verify_damaged_module", ["cmdline bootstrap -verify", KERNEL] + BINARIES
     + ["module @EX@/hello.txt"], module_byte_changed,
     ["Module 3 'hello.txt' is damaged: its contents have the MD5 digest "], "Scanning"),
    # Images damaged after they were built: the loader names the fault and reboots, where it
    # used to read past its image or jump into nothing.
    ("size_of_image_enlarged", [KERNEL] + BINARIES, size_of_image_enlarged,
     ["boot image truncated or damaged: SizeOfImage "], None),
    ("kernel_entry_0", [KERNEL] + BINARIES, kernel_entry_0,
     ["  Scanning kernel.elf\r\nEntry point 0 of kernel.elf lies outside the file contents"],
     None),
]


def stop_test(name, lines, damage, texts, not_before):
    def test():
        image = build_image(name, lines)
        if damage:
            with open(image, "r+b") as f:
                data = bytearray(f.read())
                damage(data)
                f.seek(0)
                f.write(data)
        b = Boot(raspi3b(image), name.replace("_", " "))
        for text in texts:
            b.wait_for(text)
        b.wait_for(PROMPT)
        if not_before and not_before in b.text():
            raise Failure(b, "%r before the stop" % not_before)
        key_reboots(b)
    test.__name__ = name
    return test


def key_reboots(b):
    """At the loader's key prompt: a key, "Rebooting." and QEMU's exit by the reset."""
    b.send("k")
    b.wait_for("Rebooting.\r\n\r\n")
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")


TOP = os.path.dirname(BUILD)
# Each example manifest, the image make builds from it, the platform it names and the line its
# kernel ends with when booted by the image's own QEMU command line.
OWN_ATTRIBUTES = [
    ("example/example.manifest", "example/bootstrap.efi", "rpi uefi", PASSED),
    ("example/virt-a76.manifest", "example/virt-a76.efi", "rpi", PASSED),
    ("kit/template/template.manifest", "kit/template/template.efi", "rpi uefi", "template kernel: resetting"),
    ("kit/template/virt-a76.manifest", "kit/template/virt-a76.efi", "rpi", "template kernel: resetting"),
]


def manifests_carry_their_own_attributes():
    """Each example manifest names its platform and a QEMU command line (the image-wide
    attributes wzi:PT and wzi:QEMUcmd, $IMAGE the image's file name), and that command boots the
    image make built from it, in the image's folder, to its kernel's last line."""
    for manifest, image, platform, last in OWN_ATTRIBUTES:
        with open(os.path.join(TOP, manifest)) as f:
            given = dict(l.split(None, 1) for l in (l.split("#")[0].strip() for l in f) if l)
        attrs = json.loads(subprocess.run([os.path.join(BUILD, "host", "bootimage"), "inspect", "--json",
                                           os.path.join(BUILD, image)], check=True, capture_output=True,
                                          text=True, timeout=120).stdout)["attributes"]
        command = given.get("qemu", "").replace("$IMAGE", os.path.basename(image))
        if given.get("platform") != platform or attrs.get("wzi:PT") != platform or attrs.get("wzi:QEMUcmd") != command:
            raise AssertionError("%s: platform %r, qemu %r; image %s: %s" % (manifest, given.get("platform"),
                                                                            given.get("qemu"), image, attrs))
        proc = subprocess.Popen(command.split() + ["-no-reboot"], cwd=os.path.dirname(os.path.join(BUILD, image)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        if last.encode() not in out or proc.returncode != 0:
            raise AssertionError("%s's command %r: status %s, no %r in\n%s"
                                 % (image, command, proc.returncode, last, out.decode("latin-1")[-2000:]))


TESTS = [raspi3b_raw] + [uefi_test(*m) for m in UEFI_MACHINES] + [
    rpi5_path, noserial, hyp_kernel_at_el1, preset_and_verify] + [stop_test(*s) for s in STOPS] + [
    manifests_carry_their_own_attributes]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
