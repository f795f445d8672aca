"""The loader's log on the board's screen: QEMU's Raspberry Pi models show the VideoCore frame
buffer, and QMP's screendump takes it (with -display none too).  Each boot's screen is read
cell by cell with the test's own reading of the console font and compared, row by row, with
the page the serial log gives: a boot, a stop at the key prompt and an exception report.  The
example kernel draws a bar along the bottom of the screen from the description it was handed,
in a colour whose channels differ, so that the base, the pitch and the channel places it was
given show in the screen too.  "-noscreen" leaves the display as QEMU made it.
"""
import os
import sys
import tempfile

from qemu_harness import Boot, Failure, run_tests, raspi3b, raspi4b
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


def example_boot(machine, name):
    b, ppm = take_screen(machine, name, PASSED, stops=True)
    if "screen: " not in b.text():
        raise Failure(b, "the kernel reports no screen")
    shown = compare(b, ppm, serial_log(b, False), range(len(Font(BUILD).read_screen(ppm)) - 1))
    if "Starting kernel" not in "\n".join(shown) or "Regions of list 'regions'" not in "\n".join(shown):
        raise Failure(b, "the last page lacks the region map or the Starting kernel line")
    check_bar(b, ppm)


def boot_raspi3b():
    example_boot(raspi3b(os.path.join(EX, "bootstrap.efi")), "example on raspi3b's screen")


def boot_raspi4b():
    example_boot(raspi4b(BUILD, os.path.join(EX, "bootstrap.efi")), "example on raspi4b's screen")


def stop_overlap_raspi3b():
    """A region overlap: the stop's reason, the regions and the prompt on the screen."""
    with tempfile.TemporaryDirectory() as d:
        kernel = os.path.join(BUILD, "kit", "template", "kernel.elf")
        image = build_image("overlap", ["kernel " + kernel, "tessel @EX@/tessel.elf",
                                        "roottask " + fixed_program(d)])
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


TESTS = [boot_raspi3b, boot_raspi4b, stop_overlap_raspi3b, exception_raspi3b, noscreen]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
