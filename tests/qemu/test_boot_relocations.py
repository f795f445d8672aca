"""A kernel whose dynamic segment lists relocations nobody applies, built with `bootimage build
--no-check`: the loader stops before it reserves anything for it, with the very line the
builder's check gives (one rule, boot_image/relocation_rule.cc), on the raw entry and under UEFI.
The same kernel defining wz_relocates_itself, and linked at a fixed address, is started.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from qemu_harness import Boot, Failure, Uefi_disk, raspi3b, run_tests

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
FIXTURES = os.path.join(BUILD, "host", "fixtures")
PROMPT = "Key press reboots..."


def image_of(kernel, check=True):
    """(image, what bootimage said) for a manifest of kernel alone, built with or without the
    checks."""
    d = tempfile.mkdtemp(prefix="reloc-")
    shutil.copy(os.path.join(FIXTURES, kernel), os.path.join(d, kernel))
    manifest = os.path.join(d, "k.manifest")
    with open(manifest, "w") as f:
        f.write("kernel %s\n" % kernel)
    image = os.path.join(d, "k.efi")
    r = subprocess.run([BOOTIMAGE, "build", manifest, "-o", image, "--stub", os.path.join(BUILD, "bootstrap.efi")]
                       + ([] if check else ["--no-check"]), capture_output=True, text=True, timeout=120)
    return image, r.stderr.splitlines()[0] if r.stderr else ""


def builder_line():
    """The builder's refusal of the relocating kernel, without its manifest's name."""
    _, said = image_of("kit_reloc_kernel.elf")
    head = "k.manifest: "
    if head not in said or "dynamic relocations" not in said:
        raise AssertionError("bootimage build did not refuse the relocating kernel: %r" % said)
    return said[said.index(head) + len(head):]


def refused_at_boot():
    want = builder_line()
    image, _ = image_of("kit_reloc_kernel.elf", check=False)
    for name, command in (("raspi3b", lambda: raspi3b(image)), ("virt-uefi", lambda: Uefi_disk(image).args())):
        b = Boot(command(), "relocating kernel built --no-check on " + name)
        b.wait_for(PROMPT)
        text = b.text().replace("\r", "")
        b.kill()
        if ("\n%s\n" % want) not in text or "Starting kernel" in text:
            raise Failure(b, "no refusal in the builder's words: %r" % want)


def started_when_nothing_is_left():
    """Start code that applies the relocations (the symbol), and a fixed kernel: both started
    (they return to the loader, whose prompt then follows the start)."""
    for kernel in ("kit_reloc_self_kernel.elf", "kit_reloc_fixed_kernel.elf"):
        image, said = image_of(kernel)
        if said:
            raise AssertionError("bootimage build %s: %s" % (kernel, said))
        b = Boot(raspi3b(image), kernel)
        b.wait_for("  Starting kernel ")
        b.wait_for(PROMPT)
        b.kill()
        if "dynamic relocations" in b.text():
            raise Failure(b, "refused")


TESTS = [refused_at_boot, started_when_nothing_is_left]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
