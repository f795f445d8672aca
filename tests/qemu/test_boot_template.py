"""The kernel kit's template kernel, built by make with the kit alone, boots on the Raspberry Pi
3 and 4 models: it says hello on the UART its options record describes, with what its kernel
info page holds, and resets the board, which ends QEMU.  And `make run`'s script with an image
of one's own: it says how the boot ended, and a stop at the loader's key prompt ends the run.
"""
import os
import re
import subprocess
import sys
import tempfile

from qemu_harness import Boot, Failure, raspi3b, raspi4b, run_tests

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
IMAGE = os.path.join(BUILD, "kit", "template", "template.efi")
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
HELLO = re.compile(r"\r\ntemplate kernel: hello at EL2, platform rpi, (\d+) memory descriptors, "
                   r"module info block at 0x([0-9a-f]+)\r\ntemplate kernel: resetting\r\n")


class Script_failure(Failure):
    """A failed check of a run of a script rather than of one boot."""

    def __init__(self, why):
        Exception.__init__(self, why)


def boot_template(args, name):
    b = Boot(args, name)
    b.wait_for("  Starting kernel kernel.elf at 00200000\r\n")
    b.wait_for("template kernel: resetting\r\n")
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status")
    m = HELLO.search(b.text())
    if not m:
        raise Failure(b, "no hello line from the template kernel")
    # RAM, the spin page, the module info block, the kernel itself: at least four descriptors;
    # the block is where the loader said it put it.
    if int(m.group(1)) < 4:
        raise Failure(b, "%s memory descriptors" % m.group(1))
    if not re.search(r"\[ +%s, +[0-9a-f]+\] \{ +[0-9a-f]+\} Root +mbi_rt" % m.group(2), b.text()):
        raise Failure(b, "the module info block's address is not the .mbi_rt region's")


def template_verifies():
    r = subprocess.run([BOOTIMAGE, "verify", IMAGE], capture_output=True, text=True)
    if r.returncode != 0 or r.stdout != IMAGE + ": ok\n":
        raise Script_failure("bootimage verify: %s%s" % (r.stdout, r.stderr))


def template_raspi3b():
    boot_template(raspi3b(IMAGE), "template kernel on raspi3b")


def template_raspi4b():
    boot_template(raspi4b(BUILD, IMAGE), "template kernel on raspi4b (QEMU 10)")


RUN_QEMU = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run-qemu.sh")


def run_script(image, **env):
    """Runs scripts/run-qemu.sh raspi3b [IMAGE] as a script would (no terminal); returns (status,
    its last line on stderr)."""
    r = subprocess.run([RUN_QEMU, "raspi3b"] + ([image] if image else []), stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, errors="replace", timeout=90,
                       env=dict(os.environ, **env))
    lines = r.stderr.strip().splitlines()
    return r.returncode, lines[-1] if lines else ""


def expect_run(image, status, line, **env):
    got = run_script(image, **env)
    if got != (status, line):
        raise Script_failure("run-qemu.sh %s %s: status %d, %r; expected %d, %r"
                             % (env, image, got[0], got[1], status, line))


def image_of(name, lines):
    """An image from manifest lines (paths as given)."""
    d = tempfile.mkdtemp(prefix="run-")
    manifest = os.path.join(d, name + ".manifest")
    with open(manifest, "w") as f:
        f.write("\n".join(lines) + "\n")
    image = os.path.join(d, name + ".efi")
    subprocess.run([BOOTIMAGE, "build", manifest, "-o", image, "--stub", os.path.join(BUILD, "bootstrap.efi")],
                   check=True, capture_output=True)
    return image


def run_script_reports_the_end():
    example = os.path.join(BUILD, "example")
    no_kernel = image_of("nokernel", ["module " + os.path.abspath(__file__)])
    returns = image_of("returns", ["kernel %s/kernel.elf -return -reset=watchdog@0x3f100000" % example])
    cases = [
        # (image, environment, status, last line); the loader's stop ends the run at once, well
        # inside the time limit, unless told to wait.
        (IMAGE, {}, 0, "run: the kernel kernel.elf started at 00200000; then the machine reset or QEMU was quit"),
        (None, {}, 0, "run: the example kernel's checks passed"),
        (no_kernel, {"RUN_TIMEOUT": "60"}, 3,
         "run: the loader stopped at its key prompt: No kernel module available; the run ends here "
         "(RUN_WAIT=1 waits for the key)"),
        (returns, {"RUN_TIMEOUT": "60"}, 3,
         "run: the kernel returned to the loader, which stopped at its key prompt; the run ends here "
         "(RUN_WAIT=1 waits for the key)"),
        (no_kernel, {"RUN_WAIT": "1", "RUN_TIMEOUT": "2"}, 4,
         "run: no end after 2 s (last line: Key press reboots...); QEMU stopped (RUN_TIMEOUT=0 waits without limit)"),
    ]
    for image, env, status, line in cases:
        expect_run(image, status, line, **env)


TESTS = [template_verifies, template_raspi3b, template_raspi4b, run_script_reports_the_end]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
