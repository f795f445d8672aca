"""RUN_EL: make run's script enters the image at the exception level asked for on every virt
machine (the template kernel says the level it runs at), refuses a level the Raspberry Pi models
cannot enter at, and docs/kernel.md's table of machines is the machine table's own.
"""
import os
import re
import shlex
import subprocess
import sys

from qemu_harness import run_tests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs"))
import doc_blocks  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_QEMU = os.path.join(TOP, "scripts", "run-qemu.sh")
TEMPLATE = os.path.join(BUILD, "kit", "template")


def run(machine, image, **env):
    """run-qemu.sh as `make run MACHINE=... RUN_IMAGE=... RUN_...=...` calls it: (status, its last
    line on stderr, the serial line)."""
    r = subprocess.run([RUN_QEMU, machine, image], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       errors="replace", timeout=120, cwd=TOP, env=dict(os.environ, **env))
    lines = r.stderr.strip().splitlines()
    return r.returncode, lines[-1] if lines else "", r.stdout


def hello_at(shown):
    m = re.search(r"template kernel: hello at EL(\d)", shown)
    return int(m.group(1)) if m else None


def run_el_selects_the_level():
    a76 = os.path.join(TEMPLATE, "virt-a76.efi")
    uefi = os.path.join(TEMPLATE, "template.efi")
    cases = [
        # (machine, image, RUN_EL, level the kernel reports); "" is the machine's own level
        ("virt-uefi", uefi, "", 1),
        ("virt-uefi", uefi, "1", 1),
        ("virt-uefi", uefi, "2", 2),
        ("virt-a76", a76, "", 2),
        ("virt-a76", a76, "1", 1),
        ("virt-a76", a76, "2", 2),
        ("raspi3b", uefi, "2", 2),
    ]
    for machine, image, el, want in cases:
        status, line, shown = run(machine, image, RUN_EL=el)
        if status != 0 or hello_at(shown) != want:
            raise AssertionError("RUN_EL=%r on %s: status %d, EL%s, expected EL%d (%s)"
                                 % (el, machine, status, hello_at(shown), want, line))


def run_el_refused_where_the_machine_has_no_choice():
    cases = [
        ("raspi3b", "1", "run: RUN_EL=1: raspi3b enters the image at EL2 only; EL1 is for virt-uefi, virt-a76"),
        ("raspi4b", "1", "run: RUN_EL=1: raspi4b enters the image at EL2 only; EL1 is for virt-uefi, virt-a76"),
        ("virt-uefi", "3", "run: RUN_EL=3: virt-uefi enters the image at EL1 or EL2 only; no machine here "
                           "enters at EL3"),
    ]
    for machine, el, want in cases:
        status, line, shown = run(machine, os.path.join(TEMPLATE, "template.efi"), RUN_EL=el)
        if (status, line) != (2, want) or shown:
            raise AssertionError("RUN_EL=%s on %s: status %d, %r" % (el, machine, status, line))


def docs_run_levels():
    """docs/kernel.md's make run lines, each as make passes its variables to the script; the
    level is the one the line's comment says."""
    for c in doc_blocks.commands("kernel.md", "run-levels"):
        words = shlex.split(c, comments=True)
        if words[:2] != ["make", "run"]:
            raise AssertionError("not a make run line: %r" % c)
        v = dict(w.split("=", 1) for w in words[2:])
        status, line, shown = run(v.pop("MACHINE"), v.pop("RUN_IMAGE"), **v)
        want = int(re.search(r"# hello at EL(\d)", c).group(1))
        if status != 0 or hello_at(shown) != want:
            raise AssertionError("%r: status %d, EL%s (%s)" % (c, status, hello_at(shown), line))


def docs_machine_table():
    table = subprocess.run([sys.executable, os.path.join(TOP, "scripts", "qemu_machines.py"), "--table"],
                           check=True, capture_output=True, text=True).stdout
    with open(os.path.join(TOP, "docs", "kernel.md")) as f:
        doc = f.read()
    mark = "<!-- machine-table: scripts/qemu_machines.py --table -->\n"
    shown = doc[doc.index(mark) + len(mark):]
    shown = shown[:shown.index("\n\n") + 1]
    if shown != table:
        raise AssertionError("docs/kernel.md's table of machines is not the machine table's:\n%s\nexpected\n%s"
                             % (shown, table))
    # The sizes from outside the table: QEMU's Raspberry Pi 3 and 4 models have 1 and 2 GiB
    # (their boot logs say 1024MB and 2048MB), the virt boards what the loader's tests use.
    for name, ram in (("raspi3b", "1 GiB"), ("raspi4b", "2 GiB"), ("virt-uefi", "4 GiB"), ("virt-a76", "66 GiB")):
        if not re.search(r"^\| `%s` \| [^|]+ \| %s \| 4 \|" % (name, ram), table, re.M):
            raise AssertionError("%s: not %s and four cores in\n%s" % (name, ram, table))


TESTS = [run_el_selects_the_level, run_el_refused_where_the_machine_has_no_choice, docs_run_levels,
         docs_machine_table]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
