"""The loader's log on the board's screen: QEMU's Raspberry Pi models show the VideoCore frame
buffer, and QMP's screendump takes it (with -display none too).  Each boot's screen is read
cell by cell with the test's own reading of the console font and compared, row by row, with
the page the serial log gives: a boot, a stop at the key prompt and an exception report.  The
example kernel draws a bar along the bottom of the screen from the description it was handed,
in a colour whose channels differ, so that the base, the pitch and the channel places it was
given show in the screen too.  The kernel then draws its whole report on the screen, cleared,
with the loader's screen console over every row but the last (the bar's): the report's page is
compared with the kernel's serial text, the board report line read back (on the Raspberry Pi 3
and 4, under UEFI, and on the Pi 5 path with lines padded beyond their pixels, which shows the
pitch the kernel draws with); "-keep_screen" on the kernel's line leaves the loader's text for
the loader's own tests.  "-noscreen" leaves the display as QEMU made it.  The Pi 5 path draws
on a frame buffer a device tree describes over RAM (read back with QMP's pmemsave), and under
UEFI the log goes on the graphics output once the boot services ended (AAVMF with QEMU's
ramfb).
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

from qemu_harness import Boot, Failure, Uefi_disk, run_tests, raspi3b, raspi4b, virt_raw
from screen_text import Font, UNKNOWN, page
from test_boot_example import EX, PASSED, PROMPT, build_image, manifest_lines
from test_boot_exceptions import MEM_FAULTS
from test_boot_picture import fixed_program

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools", "screen"))
import ppm_png  # noqa: E402
from qmp import Qmp  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
BAR = (200, 160, 0)     # the example kernel's bar: red, green, blue
BAR_ROWS = 8


def take_screen(machine, name, needle, stops):
    """Boots, waits for needle on the serial line and, for a boot that ends in a reset, until
    the machine stopped; returns the serial text and the screen (the PPM's path)."""
    folder = tempfile.mkdtemp(prefix="screen-")
    atexit.register(shutil.rmtree, folder, True)
    sock = os.path.join(folder, "qmp")
    args = machine + ["-qmp", "unix:%s,server=on,wait=off" % sock, "-action", "shutdown=pause"]
    b = Boot(args, name)
    qmp = Qmp(sock)
    try:
        b.wait_for(needle)
        if stops:
            qmp.wait_stopped()
        ppm = os.path.join(folder, "screen.ppm")
        qmp.screendump(ppm)
    finally:
        qmp.quit()
        b.kill()
    return b, ppm


def serial_log(b, to_end):
    """The loader's log as the serial line shows it: from its banner to the "Starting kernel"
    line (or to the end, for a stop), LF for CR LF."""
    text = b.text().replace("\r", "")
    start = text.find("\nWz Bootstrapper\n")
    if start < 0:
        raise Failure(b, "no banner on the serial line")
    if to_end:
        return text[start:]
    end = text.find("\n", text.find("  Starting kernel ", start)) + 1
    return text[start:end]


def compare(b, ppm, log, rows_to_compare=None):
    font = Font(BUILD)
    shown = font.read_screen(ppm)
    want = page(log, ppm_png.read_ppm(ppm)[0] // 8, len(shown))
    rows = range(len(shown)) if rows_to_compare is None else rows_to_compare
    for r in rows:
        if shown[r] != want[r]:
            raise Failure(b, "screen row %d shows %r, the serial log gives %r\nscreen:\n%s"
                          % (r, shown[r], want[r], "\n".join(shown)))
    return shown


def check_bar(b, ppm):
    width, height, lines = ppm_png.read_ppm(ppm)
    for y in range(height - BAR_ROWS, height):
        if lines[y] != bytes(BAR) * width:
            raise Failure(b, "screen line %d is not the kernel's bar %s" % (y, BAR))


def keep_screen_image(manifest="example"):
    """The example with -keep_screen on the kernel's line: the loader's text stays on the screen."""
    return build_image("keep-screen", [l + " -keep_screen" if l.startswith("kernel ") else l
                                       for l in manifest_lines(manifest)])


def example_boot(machine, name):
    b, ppm = take_screen(machine, name, PASSED, stops=True)
    if "screen: " not in b.text():
        raise Failure(b, "the kernel reports no screen")
    shown = compare(b, ppm, serial_log(b, False), range(len(Font(BUILD).read_screen(ppm)) - 1))
    if "Starting kernel" not in "\n".join(shown) or "Regions of list 'regions'" not in "\n".join(shown):
        raise Failure(b, "the last page lacks the region map or the Starting kernel line")
    check_bar(b, ppm)


def boot_raspi3b():
    example_boot(raspi3b(keep_screen_image()), "example on raspi3b's screen")


def boot_raspi4b():
    example_boot(raspi4b(BUILD, keep_screen_image()), "example on raspi4b's screen")


def kernel_report(machine, name):
    """The example as it is: the screen, but for its last row, is the page of the kernel's
    serial text from its first line on, the board report line among it, and the bar below."""
    b, ppm = take_screen(machine, name, PASSED, stops=True)
    width, height, lines = ppm_png.read_ppm(ppm)
    check_report(b, width, height, lines)


def check_report(b, width, height, lines):
    """The screen given as lines of RGB bytes against the kernel's serial text."""
    text = b.text().replace("\r", "")
    start = text.find("\nexample kernel: entered at EL")
    if start < 0:
        raise Failure(b, "no kernel on the serial line")
    # Up to the kernel's last line and its line end, which the serial text read so far may lack.
    text = text[start:text.index(PASSED, start) + len(PASSED)] + "\n"
    shown = Font(BUILD).read_pixels(width, height, lines)
    want = page(text, width // 8, len(shown) - 1)
    if shown[:-1] != want:
        raise Failure(b, "the screen shows\n%s\nthe kernel's serial text gives\n%s"
                      % ("\n".join(shown), "\n".join(want)))
    if not any(re.fullmatch(r"board report: \d+ checks passed, 0 failed", r) for r in shown):
        raise Failure(b, "no board report line on the screen:\n%s" % "\n".join(shown))
    for y in range(height - BAR_ROWS, height):
        if lines[y] != bytes(BAR) * width:
            raise Failure(b, "screen line %d is not the kernel's bar %s" % (y, BAR))


def report_raspi3b():
    kernel_report(raspi3b(os.path.join(EX, "bootstrap.efi")), "kernel's report on raspi3b's screen")


def report_raspi4b():
    kernel_report(raspi4b(BUILD, os.path.join(EX, "bootstrap.efi")), "kernel's report on raspi4b's screen")


def report_uefi_ramfb():
    disk = Uefi_disk(os.path.join(EX, "bootstrap.efi"))
    try:
        kernel_report(disk.args(extra=["-device", "ramfb"]), "kernel's report on UEFI's ramfb")
    finally:
        disk.remove()


def stop_overlap_raspi3b():
    """A region overlap: the stop's reason, the regions and the prompt on the screen."""
    with tempfile.TemporaryDirectory() as d:
        kernel = os.path.join(BUILD, "kit", "template", "kernel.elf")
        image = build_image("overlap", ["kernel " + kernel, "tessel @EX@/tessel.elf",
                                        "roottask " + fixed_program(d)], check=False)
        b, ppm = take_screen(raspi3b(image), "overlap stop on raspi3b's screen", PROMPT, stops=False)
        shown = compare(b, ppm, serial_log(b, True))
        if not any("overlap" in r for r in shown) or "Key press reboots..." not in shown:
            raise Failure(b, "the stop's reason or the prompt is not on the screen:\n%s" % "\n".join(shown))


def exception_raspi3b():
    """The -mem= fault: the exception report and the prompt on the screen."""
    image = build_image("mem-fault", manifest_lines("example", cmdline=MEM_FAULTS[0][0]))
    b, ppm = take_screen(raspi3b(image), "exception report on raspi3b's screen", PROMPT, stops=False)
    shown = compare(b, ppm, serial_log(b, True))
    if not any(r.startswith("Exception at EL2") for r in shown):
        raise Failure(b, "no exception report on the screen:\n%s" % "\n".join(shown))


def noscreen():
    """-noscreen, on the kernel's line and on the loader's: the screen as QEMU made it (no
    frame buffer asked for, nothing drawn, not even the kernel's bar) and no screen described."""
    for name, lines in (
            ("kernel -noscreen", [l + " -noscreen" if l.startswith("kernel ") else l
                                  for l in manifest_lines("example")]),
            ("loader -noscreen", manifest_lines("example", extra_option="-noscreen"))):
        image = build_image("noscreen", lines)
        b, ppm = take_screen(raspi3b(image), name, PASSED, stops=True)
        if "screen: none (-noscreen)" not in b.text() and name.startswith("kernel"):
            raise Failure(b, "the kernel did not see -noscreen")
        if "screen: " in b.text() and name.startswith("loader"):
            raise Failure(b, "a screen was described under the loader's -noscreen")
        _, _, lines = ppm_png.read_ppm(ppm)
        if any(l.strip(b"\0") for l in lines):
            raise Failure(b, "the screen was drawn on")




FB_AT, FB_W, FB_H = 0x7F000000, 640, 480


def rpi5_tree(folder, stride=FB_W * 4):
    """QEMU virt's own tree for the Pi 5 path's machine, with a simple-framebuffer node over
    RAM added to /chosen by dtc: the frame buffer firmware would have made, stride bytes a line."""
    dumped = os.path.join(folder, "virt.dtb")
    subprocess.run(virt_raw(os.path.join(EX, "virt-a76.efi"), extra=["-machine", "dumpdtb=" + dumped]),
                   check=True, capture_output=True, timeout=60)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    cells = "\t\t#address-cells = <2>;\n\t\t#size-cells = <2>;\n\t\tranges;\n"
    node = ("\t\tframebuffer@%x {\n\t\t\tcompatible = \"simple-framebuffer\";\n"
            "\t\t\treg = <0x0 0x%x 0x0 0x%x>;\n\t\t\twidth = <%d>;\n\t\t\theight = <%d>;\n"
            "\t\t\tstride = <%d>;\n\t\t\tformat = \"a8r8g8b8\";\n\t\t};\n"
            % (FB_AT, FB_AT, stride * FB_H, FB_W, FB_H, stride))
    start = dts.find("\tchosen {\n")
    if start < 0:
        raise AssertionError("QEMU's virt tree has no /chosen node")
    # The cells behind the node's opening line, the frame buffer before its closing one.
    start += len("\tchosen {\n")
    end = dts.index("\n\t};\n", start) + 1
    with open(os.path.join(folder, "fb.dts"), "w") as f:
        f.write(dts[:start] + cells + dts[start:end] + node + dts[end:])
    tree = os.path.join(folder, "fb.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tree, os.path.join(folder, "fb.dts")],
                   check=True, timeout=60)
    return tree


def rpi5_screen(image, name, stride=FB_W * 4, more=None):
    """Boots image on the Pi 5 path with a tree describing a frame buffer over RAM, stride bytes
    a line; returns the boot, the screen as lines of RGB bytes once the machine stopped, and
    what more(b, qmp, folder) gave meanwhile."""
    folder = tempfile.mkdtemp(prefix="screen-pi5-")
    atexit.register(shutil.rmtree, folder, True)
    tree = rpi5_tree(folder, stride)
    sock = os.path.join(folder, "qmp")
    b = Boot(virt_raw(image, extra=["-dtb", tree, "-qmp", "unix:%s,server=on,wait=off" % sock,
                                    "-action", "shutdown=pause"]), name)
    qmp = Qmp(sock)
    try:
        b.wait_for(PASSED)
        qmp.wait_stopped()
        raw = os.path.join(folder, "fb.raw")
        qmp.command("pmemsave", val=FB_AT, size=stride * FB_H, filename=raw)
        extra = more(b, qmp, folder) if more else None
    finally:
        qmp.quit()
        b.kill()
    if "screen: %dx%d pitch %d base 0x%08x" % (FB_W, FB_H, stride, FB_AT) not in b.text():
        raise Failure(b, "the kernel was not handed the device tree's frame buffer")
    data = open(raw, "rb").read()
    # a8r8g8b8 in little-endian words: blue, green, red, alpha in memory.
    lines = [b"".join(bytes((data[o + 2], data[o + 1], data[o])) for o in range(y * stride, y * stride + FB_W * 4, 4))
             for y in range(FB_H)]
    return b, lines, extra


def log_module(b, qmp, folder):
    """The text of the .log module the kernel reports, from guest memory."""
    m = re.search(r'module \d+ kind 0 \[0x([0-9a-f]+), 0x([0-9a-f]+)\) crc32 0x[0-9a-f]+ cmdline "\.log"',
                  b.text())
    if not m:
        raise Failure(b, "no .log module in the kernel's report")
    log_file = os.path.join(folder, "log")
    start, end = int(m.group(1), 16), int(m.group(2), 16)
    qmp.command("pmemsave", val=start, size=end - start, filename=log_file)
    return open(log_file, "rb").read().decode("latin-1")


def rpi5_path_simple_framebuffer():
    """The Pi 5 path with a device tree that describes a frame buffer over RAM: the loader's log
    drawn there (read back from guest memory), the same text as the log module the kernel got,
    and the kernel's bar from the description it was handed."""
    b, lines, log = rpi5_screen(keep_screen_image("virt-a76"), "Pi 5 path with a simple-framebuffer",
                                more=log_module)
    font = Font(BUILD)
    shown = font.read_pixels(FB_W, FB_H, lines)
    want = page(log, FB_W // 8, len(shown))
    for r in range(len(shown) - 1):
        if shown[r] != want[r]:
            raise Failure(b, "row %d shows %r, the log module gives %r\nscreen:\n%s"
                          % (r, shown[r], want[r], "\n".join(shown)))
    if "Wz Bootstrapper" not in shown and not any(r.startswith("  Starting kernel ") for r in shown):
        raise Failure(b, "neither the banner nor the last line is on the screen")
    for y in range(FB_H - BAR_ROWS, FB_H):
        if lines[y] != bytes(BAR) * FB_W:
            raise Failure(b, "line %d is not the kernel's bar" % y)


def report_rpi5_path_wide_lines():
    """The Pi 5 path with a frame buffer whose lines are longer than their pixels (as a firmware
    may pad them): the kernel's report drawn line by line at the pitch it was handed."""
    b, lines, _ = rpi5_screen(os.path.join(EX, "virt-a76.efi"), "Pi 5 path with padded lines",
                              stride=FB_W * 4 + 256)
    check_report(b, FB_W, FB_H, lines)


def uefi_ramfb():
    """Under UEFI with a graphics output (AAVMF's for QEMU's ramfb): once the boot services
    ended, the loader's log on the frame buffer (made black first: the firmware's console was
    there), with the line it prints after the firmware is left, and the kernel's bar."""
    disk = Uefi_disk(keep_screen_image())
    try:
        b, ppm = take_screen(disk.args(extra=["-device", "ramfb"]), "UEFI with ramfb", PASSED,
                             stops=True)
    finally:
        disk.remove()
    m = re.search(r"  UEFI boot services ended, [^\r\n]*\r?\n", b.text())
    if not m:
        raise Failure(b, "no line behind the firmware's exit")
    shown = compare(b, ppm, serial_log(b, False).replace("No Graphics\n", "") + m.group(0).replace("\r", ""),
                    range(len(Font(BUILD).read_screen(ppm)) - 1))
    if not any(r.startswith("  Starting kernel ") for r in shown):
        raise Failure(b, "the Starting kernel line is not on the screen")
    check_bar(b, ppm)


def screenshots_tool():
    """make screenshots' tool: both pictures, PNG files of the raspi3b screen's size."""
    folder = tempfile.mkdtemp(prefix="screenshots-")
    atexit.register(shutil.rmtree, folder, True)
    out = [os.path.join(folder, n) for n in ("boot.png", "stop.png")]
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([sys.executable, os.path.join(top, "tools", "screen", "screenshots.py"), "--build",
                    BUILD, "--boot", out[0], "--stop", out[1]], check=True, capture_output=True,
                   timeout=300)
    for png in out:
        with open(png, "rb") as f:
            head = f.read(24)
        if head[:8] != b"\x89PNG\r\n\x1a\n" or head[16:24] != bytes.fromhex("00000280000001e0"):
            raise AssertionError("%s is not a 640x480 PNG" % png)


TESTS = [boot_raspi3b, boot_raspi4b, report_raspi3b, report_raspi4b, stop_overlap_raspi3b, exception_raspi3b, noscreen,
         rpi5_path_simple_framebuffer, report_rpi5_path_wide_lines, uefi_ramfb, report_uefi_ramfb, screenshots_tool]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
