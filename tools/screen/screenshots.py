#!/usr/bin/env python3
"""Pictures of the screen from real QEMU boots on the Raspberry Pi 3 model: the example
system's boot (the example kernel's report, which follows the loader's log, and its bar along
the bottom) and a stop (an image without a kernel: the reason and the key prompt), written as PNG files.

usage: screenshots.py --build BUILD --boot OUT.png --stop OUT.png
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "scripts"))
import qemu_machines  # noqa: E402
import ppm_png  # noqa: E402
from qmp import Qmp  # noqa: E402

PROMPT = b"Key press reboots..."


def screen_of(image, out_png, until_stopped, folder, within=120):
    """Boots image on raspi3b; once the machine reset (until_stopped) or once the loader's prompt
    is on the serial line, takes the screen as out_png."""
    sock = os.path.join(folder, "qmp")
    serial = os.path.join(folder, "serial.log")
    args = qemu_machines.command("raspi3b", kernel=image, console="file:" + serial,
                                 extra=["-qmp", "unix:%s,server=on,wait=off" % sock,
                                        "-action", "shutdown=pause"])
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        qmp = Qmp(sock)
        deadline = time.monotonic() + within
        if until_stopped:
            qmp.wait_stopped(within)
        else:
            while not (os.path.exists(serial) and PROMPT in open(serial, "rb").read()):
                if time.monotonic() > deadline:
                    sys.exit("screenshots: no key prompt within %d s" % within)
                time.sleep(0.2)
        ppm = os.path.join(folder, "screen.ppm")
        qmp.screendump(ppm)
        qmp.quit()
        ppm_png.write_png(out_png, *ppm_png.read_ppm(ppm))
    finally:
        proc.kill()
        proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--boot", required=True)
    p.add_argument("--stop", required=True)
    a = p.parse_args()
    ex = os.path.join(a.build, "example")
    with tempfile.TemporaryDirectory() as d:
        screen_of(os.path.join(ex, qemu_machines.MACHINES["raspi3b"].example), a.boot, True, d)
    with tempfile.TemporaryDirectory() as d:
        manifest = os.path.join(d, "no-kernel.manifest")
        with open(manifest, "w") as f:
            f.write("tessel %s\nroottask %s\n" % (os.path.join(ex, "tessel.elf"),
                                                   os.path.join(ex, "roottask.elf")))
        image = os.path.join(d, "no-kernel.efi")
        subprocess.run([os.path.join(a.build, "host", "bootimage"), "build", manifest, "-o", image,
                        "--stub", os.path.join(a.build, "bootstrap.efi")], check=True,
                       capture_output=True, timeout=120)
        screen_of(image, a.stop, False, d)
    print("  SCREENS %s %s" % (a.boot, a.stop))


if __name__ == "__main__":
    main()
