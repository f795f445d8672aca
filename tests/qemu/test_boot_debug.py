"""`make debug`: gdb in batch mode on the debugger set-up of scripts/debug-qemu.py, on the raw
entry (raspi3b) and under UEFI (AAVMF on virt), where the firmware picks the loader's place.

gdb must stop first at the loader's entry with the image's first bytes ("MZ") where the
symbols put the image (on raspi3b that is 0x80000, where QEMU loads a raw image), then at the
kernel's entry (the address the loader's log names, found by the kernel's own symbol _start),
both at the level QEMU enters at (EL2 on raspi3b, EL1 under AAVMF without virtualization);
a loader variable read through its symbol holds the board's UART base (the mini UART at
0x3f215040, the virt PL011 at 0x09000000).
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

from qemu_harness import run_tests

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
TOP = os.path.dirname(BUILD)
DEBUG = os.path.join(TOP, "scripts", "debug-qemu.py")
LOADER_ELF = os.path.join(BUILD, "target", "bootstrap.elf")

# machine, loader entry symbol, where the image must lie (None: the firmware's choice),
# CurrentEL at both stops, the UART base in the loader's kernel_uart record
MACHINES = [
    ("raspi3b", "raw_entry", 0x80000, 0x8, 0x3F215040),
    ("virt-uefi", "efi_entry", None, 0x4, 0x09000000),
    # The Raspberry Pi 5 path: the loader's log goes to the Pi 5's UART, which QEMU's virt lacks,
    # so the set-up steps to the image (QEMU loads it at RAM 0x40000000 + text_offset 0x80000)
    # and takes the kernel's entry from the loader's start_kernel; the record names the Pi 5 UART.
    ("virt-a76", "raw_entry", 0x40080000, 0x8, 0x107D001000),
]


def symbol(name, elf=LOADER_ELF):
    nm = subprocess.run(["aarch64-linux-gnu-nm", elf], check=True, capture_output=True,
                        text=True, timeout=120).stdout
    return int(re.search(r"^([0-9a-f]+) [TtDd] %s$" % re.escape(name), nm, re.M).group(1), 16)


def kernel_entry_reported(out):
    """The kernel's entry as the boot shows it: the loader's log line, or else the kernel's own
    report of where its kernel info page lies, less the page's distance from its entry."""
    started = re.search(r"  Starting kernel kernel\.elf at ([0-9a-f]+)", out)
    if started:
        return int(started.group(1), 16)
    kip = re.search(r"^kip: 0x([0-9a-f]+) ", out, re.M)
    elf = os.path.join(BUILD, "example", "kernel.elf")
    return kip and int(kip.group(1), 16) - (symbol("_ZN12_GLOBAL__N_18kip_pageE", elf) - symbol("_start", elf))


def debug_test(machine, entry_symbol, image_at, current_el, uart_base):
    def test():
        link = symbol(entry_symbol)
        commands = "\n".join([
            "continue",
            'printf "STOP1 pc %#lx\\n", $pc', "currentel",
            'printf "IMAGE %%c%%c\\n", *(char *)($pc - %#x), *(char *)($pc - %#x + 1)' % (link, link),
            "continue",
            'printf "STOP2 pc %#lx\\n", $pc', "currentel",
            'printf "UART %#lx\\n", *(unsigned long *)(kernel_uart + 20)',
        ]) + "\n"
        with tempfile.NamedTemporaryFile("w", suffix=".gdb") as f:
            f.write(commands)
            f.flush()
            run = subprocess.run([sys.executable, DEBUG, machine, "--batch", f.name, "--timeout", "100"],
                                 capture_output=True, text=True, timeout=300)
        out = run.stdout + run.stderr

        def fail(why):
            raise AssertionError("%s on %s\n----- output -----\n%s" % (why, machine, out))

        stops = re.findall(r"Breakpoint \d+, (?:0x[0-9a-f]+ in )?(\w+) \(\)", out)
        if stops != [entry_symbol, "_start"]:
            fail("gdb stopped in %s, expected %s then the kernel's _start" % (stops, entry_symbol))
        pcs = [int(x, 16) for x in re.findall(r"STOP\d pc (0x[0-9a-f]+)", out)]
        els = re.findall(r"CurrentEL (0x[0-9a-f]+)", out)
        if len(pcs) != 2 or els != [hex(current_el)] * 2:
            fail("stops %s at CurrentEL %s, expected two at %#x" % (pcs, els, current_el))
        if "IMAGE MZ" not in out or (image_at is not None and pcs[0] != image_at + link):
            fail("the loader's entry is not where its image lies")
        if kernel_entry_reported(out) != pcs[1]:
            fail("the kernel breakpoint is not the entry the boot shows")
        if "UART %#x" % uart_base not in out:
            fail("kernel_uart read through the loader's symbol is not the board's UART")

    test.__name__ = "debug_" + machine.replace("-", "_")
    return test


def debug_names_a_missing_image():
    """An image path that names no file (a relative RUN_IMAGE is taken from the repository's top,
    where make runs) is said as such, before anything boots."""
    run = subprocess.run([sys.executable, DEBUG, "raspi3b", "no-such.efi"], capture_output=True,
                         text=True, timeout=60, cwd=TOP)
    want = "debug: no image file %s (make runs in the repository's top" % os.path.join(TOP, "no-such.efi")
    if run.returncode == 0 or not run.stderr.startswith(want):
        raise AssertionError("status %d, %r" % (run.returncode, run.stderr))


def debug_quotes_file_names():
    """The set-up's file commands carry a kernel file name with blanks, quotes and a backslash
    as it is: gdb reads the symbols of that file (the example kernel's _start, linked at
    0x200000, at the offset the set-up gives), and a name with a line end is refused."""
    spec = importlib.util.spec_from_file_location("debug_qemu", DEBUG)
    debug = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(debug)
    with tempfile.TemporaryDirectory() as d:
        kernel = os.path.join(d, "my kernel \"v2\" \\ 'x'.elf")
        shutil.copy(os.path.join(BUILD, "example", "kernel.elf"), kernel)
        setup = debug.gdb_script(1, "raw_entry", 0x80000, 0, (kernel, 0x1000000, 0x1200000), None,
                                 os.path.join(d, "serial line"))
        files = [line for line in setup.splitlines() if line.startswith("add-symbol-file")]
        script = os.path.join(d, "files.gdb")
        with open(script, "w") as f:
            f.write("\n".join(files) + '\nprintf "AT %#lx\\n", &_start\n')
        out = subprocess.run(["gdb-multiarch", "-q", "-batch", "-x", script], capture_output=True,
                             text=True, timeout=120).stdout
        if "AT 0x1200000\n" not in out:
            raise AssertionError("gdb did not read %r: %s" % (kernel, out))
        try:
            debug.gdb_script(1, "raw_entry", 0x80000, 0, (kernel + "\nshell id", 0, 0), None, "s")
        except debug.Debug_error:
            pass
        else:
            raise AssertionError("a file name with a line end went into the set-up")


TESTS = [debug_test(*m) for m in MACHINES] + [debug_names_a_missing_image, debug_quotes_file_names]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
