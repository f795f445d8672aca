"""The memory picture (tools/memory-picture.py) of the example boot and of a boot that stops with
"region overlap", from the boot's serial line and from the image alone.

Expected values come from the system's definitions and from readelf, not from the tool: RAM
0-0x3bffffff on QEMU's raspi3b, the spin page [0, 0xfff], the example kernel linked at 0x200000,
the modules behind the manifest's -modaddr 0x01100000; in the overlap image the template kernel
and a fixed program linked at 0x204000 (with 64 KiB of zeroed data) collide where readelf says
their segments meet.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from qemu_harness import Boot, Failure, raspi3b, run_tests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
import doc_blocks  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
TOP = os.path.dirname(BUILD)
EX = os.path.join(BUILD, "example")
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
PICTURE = os.path.join(TOP, "tools", "memory-picture.py")
SVG = "{http://www.w3.org/2000/svg}"
FIXED_AT = 0x204000


def picture(folder, source, value):
    """The tool run by docs/kernel.md's line for a boot log or an image, as it stands (a command of
    its own, so it must be executable), in a folder where the line's names are this boot's log or
    image and the repository's tools and build."""
    line = [c for c in doc_blocks.commands("kernel.md", "memory-picture") if shlex.split(c, comments=True)[1] == source]
    if len(line) != 1:
        raise AssertionError("docs/kernel.md: %d picture lines for %s" % (len(line), source))
    words = shlex.split(line[0], comments=True)
    named = os.path.join(folder, words[2])
    if os.path.abspath(value) != named:
        if os.path.lexists(named):
            os.remove(named)
        os.symlink(os.path.abspath(value), named)
    for name, target in (("tools", os.path.join(TOP, "tools")), ("build", BUILD)):
        if not os.path.lexists(os.path.join(folder, name)):
            os.symlink(target, os.path.join(folder, name))
    out = os.path.join(folder, words[words.index("-o") + 1])
    if os.path.lexists(out):
        os.remove(out)
    subprocess.run(["bash", "-c", line[0]], cwd=folder, check=True, capture_output=True, timeout=120)
    return drawn(out)


NUMBER = re.compile(r"0x[0-9a-fA-F]+|[0-9]+")


def drawn(svg):
    """(ranges, overlap marks) of a picture, once every label is checked: whole, or cut with an
    ellipsis, and never inside a number."""
    root = ET.parse(svg).getroot()
    for g in root.iter(SVG + "g"):
        if g.get("class") != "range":
            continue
        whole = re.sub(r" \[0x[0-9a-f]+, 0x[0-9a-f]+\]$", "", g.find(SVG + "title").text)
        shown = g.find(SVG + "text").text or ""
        if shown != whole and not (shown.endswith("\u2026") and whole.startswith(shown[:-1])):
            raise AssertionError("label %r cut to %r without saying so" % (whole, shown))
        if shown != whole and any(m.start() < len(shown) - 1 < m.end() for m in NUMBER.finditer(whole)):
            raise AssertionError("label %r cut inside a number: %r" % (whole, shown))
    ranges = [(g.get("data-column"), int(g.get("data-first"), 16), int(g.get("data-last"), 16),
               g.find(SVG + "title").text) for g in root.iter(SVG + "g") if g.get("class") == "range"]
    marks = [(int(g.get("data-first"), 16), int(g.get("data-last"), 16))
             for g in root.iter(SVG + "g") if g.get("class") == "overlap"]
    return ranges, marks


def boot_log(folder, image, name, until):
    b = Boot(raspi3b(image), name)
    b.wait_for(until)
    b.wait_for("\n")
    b.kill()
    log = os.path.join(folder, "boot.log")
    with open(log, "w", encoding="latin-1") as f:
        f.write(b.text())
    return b, log


def segments(elf):
    """(first, last) of each loadable segment with memory, by readelf."""
    text = subprocess.run(["aarch64-linux-gnu-readelf", "-lW", elf], check=True, capture_output=True,
                          text=True, timeout=120).stdout
    return [(int(p, 16), int(p, 16) + int(m, 16) - 1) for p, m in
            re.findall(r"^\s*LOAD\s+\S+\s+\S+\s+(0x[0-9a-f]+)\s+\S+\s+(0x[0-9a-f]+)", text, re.M) if int(m, 16)]


def example_boot():
    with tempfile.TemporaryDirectory() as d:
        b, log = boot_log(d, os.path.join(EX, "bootstrap.efi"), "picture of the example boot",
                          "example kernel: all checks passed")
        ranges, marks = picture(d, "--log", log)
        have = {(c, f, l) for c, f, l, _ in ranges}
        for want in (("RAM", 0, 0x3BFFFFFF), ("loader's regions", 0, 0xFFF)):
            if want not in have:
                raise Failure(b, "the picture lacks %s" % (want,))
        if not any(c == "loader's regions" and f == 0x200000 and "kernel.elf" in t for c, f, _, t in ranges):
            raise Failure(b, "the picture has no kernel region at 0x200000")
        # The image's modules; the loader's own (".log", ".fdt") lie elsewhere.
        mods = sorted((f, t.split(" ")[0]) for c, f, _, t in ranges
                      if c == "modules" and not t.startswith("."))
        names = ["kernel.elf", "tessel.elf", "roottask.elf", "data-4k.bin", "data-odd.bin", "hello.txt"]
        if [n for _, n in mods] != names or mods[0][0] != 0x1100000:
            raise Failure(b, "modules in the picture: %s" % mods)
        # Each module's extent as the kernel's report gives it ([start, end): end exclusive).
        with open(log, encoding="latin-1") as f:
            report = sorted((int(a, 16), int(e, 16) - 1) for a, e in re.findall(
                r"^module \d+ kind \d+ \[0x([0-9a-f]+), 0x([0-9a-f]+)\)", f.read().replace("\r", ""), re.M))
        drawn = sorted((f, l) for c, f, l, _ in ranges if c == "modules")
        if drawn != report:
            raise Failure(b, "module extents drawn %s, reported %s" % (drawn, report))
        if not any(c == "kernel's descriptors" and f == 0 and l == 0x3BFFFFFF for c, f, l, _ in ranges):
            raise Failure(b, "the kernel's RAM descriptor is not in the picture")
        if marks:
            raise Failure(b, "overlaps marked in a boot without any: %s" % marks)
        # From the image alone: the example kernel's segments where readelf puts them, movable.
        ranges, marks = picture(d, "--image", os.path.join(EX, "bootstrap.efi"))
        kernel = [(f, l) for c, f, l, t in ranges if t.startswith("kernel.elf segment") and "movable" in t]
        if kernel != segments(os.path.join(EX, "kernel.elf")) or marks:
            raise Failure(b, "image picture: kernel segments %s, overlaps %s" % (kernel, marks))


def fixed_program(folder):
    """A program that cannot be moved (no dynamic segment), linked at FIXED_AT, whose zeroed
    data reaches over the template kernel's data."""
    src = os.path.join(folder, "fixed.S")
    with open(src, "w") as f:
        f.write(".text\n.globl _start\n_start:\n  b _start\n.bss\n.skip 0x10000\n")
    elf = os.path.join(folder, "fixed.elf")
    subprocess.run(["aarch64-linux-gnu-gcc", "-nostdlib", "-static", "-no-pie", "-Wl,--build-id=none",
                    "-Wl,-z,max-page-size=4096", "-Wl,-Ttext-segment=%#x" % FIXED_AT, "-o", elf, src],
                   check=True, capture_output=True, timeout=120)
    return elf


def overlap_boot():
    with tempfile.TemporaryDirectory() as d:
        kernel = os.path.join(BUILD, "kit", "template", "kernel.elf")
        fixed = fixed_program(d)
        manifest = os.path.join(d, "overlap.manifest")
        with open(manifest, "w") as f:
            f.write("kernel %s\ntessel %s\nroottask %s\n" % (kernel, os.path.join(EX, "tessel.elf"), fixed))
        image = os.path.join(d, "overlap.efi")
        build = [BOOTIMAGE, "build", manifest, "-o", image, "--stub", os.path.join(BUILD, "bootstrap.efi")]
        # The kernel checks refuse it for the stop it makes; built without them, it boots to it.
        refused = subprocess.run(build, capture_output=True, text=True, timeout=120)
        if refused.returncode != 1 or '(the boot stops with "region overlap")' not in refused.stderr:
            raise AssertionError("bootimage build does not refuse the overlap:\n" + refused.stdout + refused.stderr)
        subprocess.run(build + ["--no-check"], check=True, capture_output=True, timeout=120)
        # Where readelf says a segment of the fixed program first meets one of the kernel.
        meets = sorted((max(a, c), min(b, e)) for a, b in segments(kernel) for c, e in segments(fixed)
                       if a <= e and c <= b)
        if not meets or meets[0][0] != FIXED_AT:
            raise AssertionError("the fixture does not overlap the template kernel at %#x: %s" % (FIXED_AT, meets))
        b, log = boot_log(d, image, "picture of a region overlap stop", "region overlap")
        ranges, marks = picture(d, "--log", log)
        if marks != [meets[0]]:
            raise Failure(b, "overlaps marked %s, expected %s" % (marks, [meets[0]]))
        stop = sorted((f, t) for c, f, _, t in ranges if c == "region overlap")
        if len(stop) != 2 or not all("kernel.elf" in t or "fixed.elf" in t for _, t in stop):
            raise Failure(b, "the two regions of the stop are not drawn: %s" % stop)
        # From the image alone every place the linked segments meet shows.
        _, marks = picture(d, "--image", image)
        if sorted(marks) != meets:
            raise Failure(b, "image picture: overlaps %s, expected %s" % (marks, meets))


# ---- Logs the loader can print, in its own formats (Region::print, the RAM report, the module
# moves), with what is odd about each said where it is made.

def region_line(first, last, kind, name):
    return "    [%9x, %9x] {%9x} %-6s %s" % (first, last, last - first + 1, kind, name)


def boot_lines(moves=(), regions=(), ram=True):
    lines = ["", "Wz Bootstrapper", "  Build: #1"]
    if ram:
        lines.append("  RAM: %016x - %016x: %dkB" % (0, 0x3BFFFFFF, 0x3C000000 >> 10))
    for n, (src, dest, size) in enumerate(moves):
        lines.append("  moving module %02d { %x-%x } -> { %x-%x } [%d]"
                     % (n, src, src + size - 1, dest, dest + size - 1, size))
    if regions:
        lines.append("Regions of list 'regions'")
        lines += [region_line(*r) for r in regions]
    return lines


def draw_log(folder, lines):
    log = os.path.join(folder, "odd.log")
    with open(log, "w", encoding="latin-1", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
    return picture(folder, "--log", log)


ODD_NAME = 'k<&">\x1b\x01\x7f.elf'  # markup characters, ESC, a C0 control and DEL


def odd_logs():
    """Logs no ordinary boot prints: every one is drawn as well-formed SVG (ElementTree parses
    it) with what the log says, names whole, module ends where the log's lines put them."""
    moves = [(0x10000000 + n * 0x10000, 0x1100000 + n * 0x3000, 0x2001) for n in range(6)]
    # Each module's last byte by the move line's own (inclusive) end.
    want_modules = [(d, d + size - 1) for _, d, size in moves]
    with tempfile.TemporaryDirectory() as d:
        # A region name with markup characters and control bytes: kept whole in the title,
        # control bytes shown as \xNN.
        ranges, _ = draw_log(d, boot_lines(regions=[(0x200000, 0x2FFFFF, "Kern", ODD_NAME)]))
        titles = [t for c, _, _, t in ranges if c == "loader's regions"]
        if titles != ['Kern k<&">\\x1b\\x01\\x7f.elf [0x200000, 0x2fffff]']:
            raise AssertionError("odd name drawn as %r" % titles)
        # The extents of the moved modules, against the log's.
        ranges, marks = draw_log(d, boot_lines(moves))
        got = sorted((f, l) for c, f, l, _ in ranges if c == "modules")
        if got != want_modules or marks:
            raise AssertionError("modules %s (the log: %s), overlaps %s" % (got, want_modules, marks))
        # A stop on an overlap in the RAM list ("-mem=64M@0 -mem=64M@0x2000000"): no RAM lines,
        # the RAM list's dump, the pair; and one in the regions list whose taken region has no
        # name.
        stop = ["  New region for list RAM:\t" + region_line(0x2000000, 0x5FFFFFF, "Ram", "ram"),
                "  overlaps with:         \t" + region_line(0, 0x3FFFFFF, "Ram", "ram"),
                "Regions of list 'RAM'", region_line(0, 0x3FFFFFF, "Ram", "ram"),
                "region overlap", "", "\x1b[1mKey press reboots...\x1b[m"]
        ranges, marks = draw_log(d, boot_lines(ram=False) + stop)
        have = sorted((c, f, l) for c, f, l, _ in ranges)
        if have != [("RAM", 0, 0x3FFFFFF), ("region overlap", 0, 0x3FFFFFF),
                    ("region overlap", 0x2000000, 0x5FFFFFF)] or marks != [(0x2000000, 0x3FFFFFF)]:
            raise AssertionError("RAM list overlap stop drawn as %s, %s" % (have, marks))
        stop = ["  New region for list regions:\t" + region_line(0x200000, 0x2FFFFF, "Kern", "kernel.elf"),
                "  overlaps with:         \t" + region_line(0x280000, 0x280FFF, "Arch", "").rstrip(),
                "region overlap"]
        ranges, marks = draw_log(d, boot_lines() + stop)
        if sorted(t for c, _, _, t in ranges if c == "region overlap") != [
                "new: Kern kernel.elf [0x200000, 0x2fffff]", "taken: Arch [0x280000, 0x280fff]"] \
                or marks != [(0x280000, 0x280FFF)]:
            raise AssertionError("overlap with an unnamed region drawn as %s, %s" % (ranges, marks))
        # A log kept across 3,334 resets: 20,004 module moves to the same places.  Only the last
        # boot is drawn (bounded by picture's timeout; drawing every boot's moves would compare
        # each with every other).
        ranges, marks = draw_log(d, sum((boot_lines(moves) for _ in range(3334)), []))
        got = sorted((f, l) for c, f, l, _ in ranges if c == "modules")
        if got != want_modules or marks:
            raise AssertionError("long log: modules %s, overlaps %s" % (got, marks))


def bad_images():
    """--image naming no file, a cut image and a file that is no image: one line each, no
    traceback, a failing status."""
    with tempfile.TemporaryDirectory() as d:
        cut, text = os.path.join(d, "cut.efi"), os.path.join(d, "text.efi")
        with open(os.path.join(EX, "bootstrap.efi"), "rb") as f, open(cut, "wb") as g:
            g.write(f.read(0x3000))
        with open(text, "w") as f:
            f.write("not an image\n")
        for image in (os.path.join(d, "missing.efi"), cut, text):
            run = subprocess.run([PICTURE, "--image", image, "--bootimage", BOOTIMAGE, "-o",
                                  os.path.join(d, "x.svg")], capture_output=True, text=True, timeout=120)
            lines = run.stderr.splitlines()
            if run.returncode == 0 or len(lines) != 1 or not lines[0].startswith("memory-picture: ") \
                    or image not in lines[0]:
                raise AssertionError("--image %s: status %d, %r" % (image, run.returncode, run.stderr))


PICTURE_SH = os.path.join(TOP, "scripts", "picture.sh")
LONG_NAME = "data-module-" + "0" * 29 + "1.bin"   # a label the module column must cut


def picture_of_ones_own_image():
    """make picture's script with an image of one's own (the template kernel and a data module
    of a long name of digits): that image booted, its modules named by their file names from the
    image where the loader's moves put them, the long name cut before its number."""
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, LONG_NAME)
        with open(data, "wb") as f:
            f.write(b"\x5a" * 5000)
        manifest = os.path.join(d, "mine.manifest")
        with open(manifest, "w") as f:
            f.write("kernel %s\nmodule %s\n" % (os.path.join(BUILD, "kit", "template", "kernel.elf"), data))
        image = os.path.join(d, "mine.efi")
        subprocess.run([BOOTIMAGE, "build", manifest, "-o", image, "--stub", os.path.join(BUILD, "bootstrap.efi")],
                       check=True, capture_output=True, timeout=120)
        run = subprocess.run([PICTURE_SH, "raspi3b", image], capture_output=True, text=True, timeout=300)
        svg = os.path.join(BUILD, "picture", "mine-raspi3b.svg")
        if run.returncode != 0 or not os.path.exists(svg):
            raise AssertionError("picture.sh: status %d, %s" % (run.returncode, run.stderr))
        with open(os.path.join(BUILD, "picture", "mine-raspi3b.log"), encoding="latin-1") as f:
            moves = re.findall(r"moving module (\d+) \{ [0-9a-f]+-[0-9a-f]+ \} -> \{ ([0-9a-f]+)-([0-9a-f]+) \}",
                               f.read())
        names = {"00": "kernel.elf (kernel)", "01": LONG_NAME + " (module)"}
        want = sorted((int(a, 16), int(b, 16), names[n]) for n, a, b in moves)
        ranges, _ = drawn(svg)
        got = sorted((f, l, re.sub(r" \[0x.*$", "", t)) for c, f, l, t in ranges if c == "modules")
        if len(moves) != 2 or got != want:
            raise AssertionError("modules drawn %s; the log's moves with the image's names %s" % (got, want))
        shown = [g.find(SVG + "text").text for g in ET.parse(svg).getroot().iter(SVG + "g")
                 if g.get("class") == "range" and g.find(SVG + "title").text.startswith(LONG_NAME)]
        if shown != ["data-module-\u2026"]:
            raise AssertionError("the long name shown as %s" % shown)


def docs_picture_line():
    """docs/kernel.md's make picture line, as make passes it to the script (MACHINE raspi3b, make's
    default): the picture its comment names, the template's kernel in it by name."""
    for c in doc_blocks.commands("kernel.md", "picture-own-image"):
        words = shlex.split(c, comments=True)
        v = dict(w.split("=", 1) for w in words[2:])
        if words[:2] != ["make", "picture"] or set(v) - {"RUN_IMAGE", "MACHINE"}:
            raise AssertionError("not a make picture line: %r" % c)
        run = subprocess.run([PICTURE_SH, v.get("MACHINE", "raspi3b"), v["RUN_IMAGE"]], cwd=TOP,
                             capture_output=True, text=True, timeout=300)
        svg = os.path.join(TOP, re.search(r"# (\S+\.svg)$", c).group(1))
        if run.returncode != 0 or not os.path.exists(svg):
            raise AssertionError("%r: status %d, %s" % (c, run.returncode, run.stderr))
        ranges, _ = drawn(svg)
        if not any(col == "modules" and t.startswith("kernel.elf (kernel) [") for col, _, _, t in ranges):
            raise AssertionError("%r: no module kernel.elf in %s" % (c, svg))


TESTS = [example_boot, overlap_boot, odd_logs, bad_images, picture_of_ones_own_image, docs_picture_line]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
