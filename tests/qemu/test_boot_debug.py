"""`make debug`: gdb in batch mode on the debugger set-up of scripts/debug-qemu.py, on the raw
entry (raspi3b) and under UEFI (AAVMF on virt), where the firmware picks the loader's place.

gdb must stop first at the loader's entry with the image's first bytes ("MZ") where the
symbols put the image (on raspi3b that is 0x80000, where QEMU loads a raw image), then at the
kernel's entry (the address the loader's log names, found by the kernel's own symbol _start),
both at the level QEMU enters at (EL2 on raspi3b, EL1 under AAVMF without virtualization);
a loader variable read through its symbol holds the board's UART base (the mini UART at
0x3f215040, the virt PL011 at 0x09000000).
"""
import fcntl
import importlib.util
import os
import pty
import re
import shutil
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time

from qemu_harness import run_tests

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
TOP = os.path.dirname(BUILD)
DEBUG = os.path.join(TOP, "scripts", "debug-qemu.py")
LOADER_ELF = os.path.join(BUILD, "target", "bootstrap.elf")

# machine, loader entry symbol, where the image must lie (None: the firmware's choice),
# CurrentEL at both stops, the UART base in the loader's kernel_uart record, and RUN_EL (None:
# the machine's own level)
MACHINES = [
    ("raspi3b", "raw_entry", 0x80000, 0x8, 0x3F215040),
    ("virt-uefi", "efi_entry", None, 0x4, 0x09000000),
    ("virt-uefi", "efi_entry", None, 0x8, 0x09000000, 2),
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


def debug_test(machine, entry_symbol, image_at, current_el, uart_base, el=None):
    def test():
        link = symbol(entry_symbol)
        commands = "\n".join([
            "continue",
            'printf "STOP1 pc %#lx\\n", $pc', "currentel", "info threads",
            'printf "IMAGE %%c%%c\\n", *(char *)($pc - %#x), *(char *)($pc - %#x + 1)' % (link, link),
            "continue",
            'printf "STOP2 pc %#lx\\n", $pc', "currentel",
            'printf "UART %#lx\\n", *(unsigned long *)(kernel_uart + 20)',
        ]) + "\n"
        with tempfile.NamedTemporaryFile("w", suffix=".gdb") as f:
            f.write(commands)
            f.flush()
            run = subprocess.run([sys.executable, DEBUG, machine, "--batch", f.name, "--timeout", "100"]
                                 + (["--el", str(el)] if el else []),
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
        # One gdb thread for each of QEMU's cores: the four make run gives every machine.
        if len(set(re.findall(r"Thread 1\.(\d+) ", out))) != 4:
            fail("the cores gdb lists are not four: %s" % re.findall(r"Thread 1\.\d+ .*", out))
        if "IMAGE MZ" not in out or (image_at is not None and pcs[0] != image_at + link):
            fail("the loader's entry is not where its image lies")
        if kernel_entry_reported(out) != pcs[1]:
            fail("the kernel breakpoint is not the entry the boot shows")
        if "UART %#x" % uart_base not in out:
            fail("kernel_uart read through the loader's symbol is not the board's UART")

    test.__name__ = "debug_" + machine.replace("-", "_") + ("_el%d" % el if el else "")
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


BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")


def waiting_image():
    """An image without a kernel: the loader stops at its key prompt and waits for the key
    without limit, a guest that runs until it is interrupted."""
    d = tempfile.mkdtemp(prefix="debug-wait-")
    with open(os.path.join(d, "wait.manifest"), "w") as f:
        f.write("module %s\n" % os.path.abspath(__file__))
    image = os.path.join(d, "wait.efi")
    subprocess.run([BOOTIMAGE, "build", os.path.join(d, "wait.manifest"), "-o", image, "--stub",
                    os.path.join(BUILD, "bootstrap.efi")], check=True, capture_output=True, timeout=120)
    return image


class Session:
    """A debug session's output, read as it comes; serial_has reads the serial line's file the
    session names."""

    def __init__(self, read_fd, proc):
        self.fd, self.proc, self.out = read_fd, proc, b""

    def wait_for(self, done, within=60):
        end = time.monotonic() + within
        while not done() and time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:   # the terminal's other side closed
                    data = b""
                if not data:
                    break
                self.out += data
        if not done():
            raise AssertionError("the debug session did not get that far\n----- output -----\n"
                                 + self.out.decode("latin-1"))

    def serial_has(self, text):
        m = re.search(rb"serial line in (\S+) ", self.out)
        if not m or not os.path.exists(m.group(1)):
            return False
        with open(m.group(1), "rb") as f:
            return text in f.read()

    def count(self, text):
        return self.out.count(text)


def qemu_processes(marker):
    """The QEMU processes whose command line names marker (the session's temporary folder)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read()
        except OSError:
            continue
        if b"qemu" in line and marker in line:
            found.append(int(pid))
    return found


def interrupt_batch_session():
    """SIGINT to the process group of a batch session (what a terminal sends on Ctrl-C): gdb
    stops the running guest (the loader waiting at its key prompt) and runs the next command,
    twice, so that QEMU lived through the first; the script and QEMU see none of it."""
    commands = "\n".join(["continue", "continue", 'printf "STOP1 pc %#lx\\n", $pc', "continue",
                          'printf "STOP2 pc %#lx\\n", $pc']) + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as f:
        f.write(commands)
        f.flush()
        proc = subprocess.Popen([sys.executable, DEBUG, "raspi3b", waiting_image(), "--batch", f.name,
                                 "--timeout", "100"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        s = Session(proc.stdout.fileno(), proc)
        try:
            s.wait_for(lambda: s.serial_has(b"Key press reboots"))
            time.sleep(0.5)
            os.killpg(proc.pid, signal.SIGINT)
            s.wait_for(lambda: b"STOP1 pc" in s.out)
            time.sleep(1)
            os.killpg(proc.pid, signal.SIGINT)
            s.wait_for(lambda: b"----- serial line -----" in s.out)
            status = proc.wait(60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    text = s.out.decode("latin-1")
    if status != 0 or s.count(b"received signal SIGINT, Interrupt.") != 2 or "STOP2 pc 0x" not in text:
        raise AssertionError("status %d; expected two interrupts and both stops\n----- output -----\n%s"
                             % (status, text))


def ctrl_c_in_make_debug():
    """make running the debug script on a terminal, as `make debug` does: Ctrl-C on the terminal
    interrupts the guest and gdb prompts again (twice: QEMU lived), and make does not end with
    it; `quit` ends gdb, then the script and make (status 0) and QEMU."""
    d = tempfile.mkdtemp(prefix="debug-tty-")
    with open(os.path.join(d, "Makefile"), "w") as f:
        f.write("debug:\n\t@%s %s raspi3b %s\n" % (sys.executable, DEBUG, waiting_image()))
    master, slave = pty.openpty()

    def terminal():   # the terminal as make's controlling terminal, make's group its foreground
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(["make", "-s", "-C", d, "debug"], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True, preexec_fn=terminal)
    os.close(slave)
    s = Session(master, proc)
    prompt = lambda n: lambda: s.count(b"(gdb) ") >= n  # noqa: E731
    try:
        s.wait_for(prompt(1), 120)
        marker = re.search(rb"serial line in (/tmp/debug-[^/]+)/", s.out).group(1)
        os.write(master, b"continue\n")
        s.wait_for(prompt(2))
        os.write(master, b"continue\n")
        s.wait_for(lambda: s.serial_has(b"Key press reboots"))
        time.sleep(0.5)
        os.write(master, b"\x03")
        s.wait_for(prompt(3))
        os.write(master, b"continue\n")
        time.sleep(1)
        os.write(master, b"\x03")
        s.wait_for(prompt(4))
        alive = qemu_processes(marker)
        os.write(master, b"quit\n")
        status = proc.wait(60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(master)
    text = s.out.decode("latin-1")
    if s.count(b"received signal SIGINT, Interrupt.") != 2 or not alive:
        raise AssertionError("expected two interrupts with QEMU alive (QEMU %s)\n----- output -----\n%s"
                             % (alive, text))
    if status != 0 or qemu_processes(marker):
        raise AssertionError("make's status %d, QEMU left %s\n----- output -----\n%s"
                             % (status, qemu_processes(marker), text))


TESTS = [debug_test(*m) for m in MACHINES] + [debug_names_a_missing_image, debug_quotes_file_names,
                                              interrupt_batch_session,
                                              ctrl_c_in_make_debug]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
