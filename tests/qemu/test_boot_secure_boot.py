"""UEFI Secure Boot: AAVMF with Debian's snakeoil variables (Secure Boot on, the snakeoil
certificate in db) starts the example signed with the snakeoil key, and refuses it unsigned,
changed in one byte (a module, a record, the loader's code) or signed with another key, before
any of its code runs; bootimage verify --cert says the same of each image, with the reason.  With the firmware's ordinary variables (no platform key) the signed image
boots too, and the loader says the firmware is in setup mode.

Debian's U-Boot builds for the Raspberry Pi check no UEFI signatures (they carry no X.509 or
PKCS#7 code, and report setup mode), so no U-Boot case is here.
"""
import os
import re
import subprocess
import sys
import tempfile
import shutil
import json

from qemu_harness import Boot, Failure, run_tests, Uefi_disk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
import doc_blocks  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
EXAMPLE = os.path.join(BUILD, "example", "bootstrap.efi")
PASSED = "example kernel: all checks passed"
# Debian's qemu-efi-aarch64: the test key enrolled in AAVMF_VARS.snakeoil.fd, and its password
# (from the package's README.Debian).
SNAKEOIL = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil"
SNAKEOIL_PASSWORD = "pass:snakeoil"
SECURE_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
# No network device: once the disk's boot option is refused, the firmware ends its boot options
# at once (no PXE), with this line.
NO_NETWORK = ("-nic", "none")
NOTHING_LEFT = "BdsDxe: No bootable option or device was found."
RECORD_MAGIC = b"<< Vexo-bootstrap-modinfo-mod >>"

FOLDER = tempfile.mkdtemp(prefix="secure-boot-")


def sign(image, out, key=SNAKEOIL + ".key", cert=SNAKEOIL + ".pem", password=SNAKEOIL_PASSWORD):
    subprocess.run([BOOTIMAGE, "sign", image, "-o", out, "--key", key, "--cert", cert]
                   + (["--pass", password] if password else []),
                   check=True, capture_output=True, timeout=120)
    return out


def signed_as_documented():
    """The example signed by docs/images.md's lines for development, as they stand, in FOLDER
    (which has the build where the lines expect it)."""
    os.symlink(BUILD, os.path.join(FOLDER, "build"))
    for c in doc_blocks.commands("images.md", "sign-for-development"):
        r = subprocess.run(["bash", "-c", c], cwd=FOLDER, capture_output=True, text=True, timeout=120)
        if r.returncode:
            raise RuntimeError("docs/images.md line %r: %s%s" % (c, r.stdout, r.stderr))
    return os.path.join(FOLDER, "signed.efi")


def changed(name, image, offset):
    """A copy of image with the byte at offset inverted."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    data[offset] ^= 0xff
    out = os.path.join(FOLDER, name + ".efi")
    with open(out, "wb") as f:
        f.write(data)
    return out


def images():
    """The signed example and the images the firmware must refuse, by name."""
    signed = signed_as_documented()
    info = json.loads(subprocess.run([BOOTIMAGE, "inspect", "--json", signed], check=True,
                                     capture_output=True, text=True, timeout=120).stdout)
    hello = next(r for r in info["records"] if r["name"] == "hello.txt")
    with open(signed, "rb") as f:
        record = f.read().index(RECORD_MAGIC)
    other = os.path.join(FOLDER, "other")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Another key",
                    "-days", "1", "-keyout", other + ".key", "-out", other + ".pem"],
                   check=True, capture_output=True, timeout=120)
    return signed, {
        "unsigned": EXAMPLE,
        "module_byte": changed("module", signed, hello["offset"]),
        # size_uncompressed of the first record: a field the loader itself does not read.
        "record_byte": changed("record", signed, record + 52),
        "loader_code_byte": changed("code", signed, 0x2000),
        "other_key": sign(EXAMPLE, other + ".efi", other + ".key", other + ".pem", None),
    }


SIGNED, REFUSED = images()


def verify(image):
    """bootimage verify --cert with the snakeoil certificate: (exit status, output)."""
    r = subprocess.run([BOOTIMAGE, "verify", "--cert", SNAKEOIL + ".pem", image],
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


# What verify --cert says of each image the firmware refuses: the tool and the firmware agree.
VERIFY_SAYS = {
    "unsigned": "the image is not signed",
    "module_byte": "the image changed after it was signed",
    "record_byte": "the image changed after it was signed",
    "loader_code_byte": "the image changed after it was signed",
    "other_key": "does not vouch for",
}


def boot(image, variables, what):
    disk = Uefi_disk(image, variables)
    try:
        return Boot(disk.args(extra=NO_NETWORK), what), disk
    except Exception:
        disk.remove()
        raise


def boots_signed(variables, line):
    def test():
        status, out = verify(SIGNED)
        if status != 0:
            raise RuntimeError("bootimage verify --cert refuses the signed example:\n" + out)
        b, disk = boot(SIGNED, variables, "signed example, %s" % os.path.basename(variables))
        try:
            b.wait_for(PASSED)
            if b.wait_exit() != 0:
                raise Failure(b, "QEMU exit status")
        finally:
            disk.remove()
        # The line right behind the banner (the firmware console ends lines with "\n\r").
        if not re.search(r"EFI Wz::Bootstrap\s+%s\s" % line, b.text()):
            raise Failure(b, "no %r behind the banner" % line)
    test.__name__ = "signed_" + line.split(": ")[1].replace(" ", "_")
    return test


def refused(name):
    def test():
        status, out = verify(REFUSED[name])
        if status != 1 or VERIFY_SAYS[name] not in out:
            raise RuntimeError("bootimage verify --cert does not refuse %s with %r:\n%s"
                               % (name, VERIFY_SAYS[name], out))
        b, disk = boot(REFUSED[name], SECURE_VARS, "%s under Secure Boot" % name)
        try:
            b.wait_for(NOTHING_LEFT)
            b.kill()
        finally:
            disk.remove()
        text = b.text()
        if "EFI Wz::Bootstrap" in text:
            raise Failure(b, "the firmware started the image")
        # AAVMF refuses the disk's image with "Access Denied" (LoadImage under its deny policy).
        if not any('failed to load Boot' in l and '"UEFI Non-Block Boot Device"' in l and
                   ("Access Denied" in l or "Security Violation" in l) for l in text.splitlines()):
            raise Failure(b, "no refusal of the disk's boot option by the firmware")
    test.__name__ = "refused_" + name
    return test


TESTS = [boots_signed(SECURE_VARS, "Secure Boot: on"),
         boots_signed("/usr/share/AAVMF/AAVMF_VARS.fd", "Secure Boot: setup mode")] + [
    refused(name) for name in REFUSED]

if __name__ == "__main__":
    try:
        status = run_tests(TESTS)
    finally:
        shutil.rmtree(FOLDER, ignore_errors=True)
    sys.exit(status)
