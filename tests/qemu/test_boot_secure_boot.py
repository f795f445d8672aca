"""UEFI Secure Boot: AAVMF with Debian's snakeoil variables (Secure Boot on, the snakeoil
certificate in db) starts the example signed with the snakeoil key, and refuses it unsigned,
changed in one byte (a module, a record, the loader's code) or signed with another key, before
any of its code runs; bootimage verify --cert says the same of each image, with the reason.
Its certificate table rewritten around the same signature, the firmware refuses it where the
table is corrupted as it reads it (an outer SEQUENCE of indefinite length, 8 or 16 zero bytes
more in the directory's size, a trailing 8-byte entry, an entry longer than the table, a
SEQUENCE of the signedData identifier alone) and starts it where only the PE/COFF
definition is broken (wRevision 0, 2, 0x100, 0xffff; an X.509 entry before the signature):
verify --cert refuses the first with the firmware's reason and passes the second with a warning.  With the firmware's ordinary variables (no platform key) the signed image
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


# ---- The certificate table as the firmware reads it: the signed example with its table
# rewritten (the same signature, other entries around it), each as bootimage verify's table
# test has it.
def _le(data, at, width):
    return int.from_bytes(data[at:at + width], "little")


def _security_directory(data):
    """File offset of the security directory entry (PE32+: the optional header 24 bytes behind
    "PE\0\0", its data directories from 112, the certificate table's the fifth)."""
    return _le(data, 0x3c, 4) + 24 + 112 + 4 * 8


def cert_entry(revision, kind, contents, pad=b"\0"):
    """One WIN_CERTIFICATE: dwLength (header and contents), wRevision, wCertificateType, the
    contents, padded to 8 bytes."""
    e = (8 + len(contents)).to_bytes(4, "little") + revision.to_bytes(2, "little") + \
        kind.to_bytes(2, "little") + contents
    return e + pad * (-len(e) % 8)


def with_table(name, table):
    with open(SIGNED, "rb") as f:
        data = bytearray(f.read())
    d = _security_directory(data)
    at = _le(data, d, 4)
    data = data[:at] + table
    data[d + 4:d + 8] = len(table).to_bytes(4, "little")
    out = os.path.join(FOLDER, "table-%s.efi" % name)
    with open(out, "wb") as f:
        f.write(data)
    return out


def table_cases():
    """(name, image, whether the firmware starts it, what verify says of it)."""
    with open(SIGNED, "rb") as f:
        data = f.read()
    at = _le(data, _security_directory(data), 4)
    blob = data[at + 8:at + _le(data, at, 4)]
    sig = lambda revision=0x0200: cert_entry(revision, 0x0002, blob)  # noqa: E731
    indefinite = b"\x30\x80" + blob[4:] + b"\0\0"  # the outer SEQUENCE's two-byte length made indefinite
    cases = [
        ("indefinite_length", cert_entry(0x0200, 0x0002, indefinite), False, "an indefinite length"),
        ("8_zero_bytes_more", sig() + bytes(8), False, "last 8 bytes"),
        ("16_zero_bytes_more", sig() + bytes(16), False, "shorter than its own header"),
        ("trailing_8_byte_entry", sig() + cert_entry(0x0200, 0x0002, b""), False, "last 8 bytes"),
        # A SEQUENCE holding the signedData identifier (1.2.840.113549.1.7.2) and nothing else.
        ("signed_data_identifier_alone",
         cert_entry(0x0200, 0x0002, bytes.fromhex("300b06092a864886f70d010702")), False, "the length byte 0xb"),
        # dwLength 8 bytes more than the table holds.
        ("entry_longer_than_the_table", (len(sig()) + 8).to_bytes(4, "little") + sig()[4:], False, "more than the"),
        ("x509_entry_first", cert_entry(0x0200, 0x0001, b"\x42" * 21) + sig(), True, "the firmware skips it"),
    ] + [("revision_%#x" % r, sig(r), True, "wRevision %#x, not 0x200" % r) for r in (0, 2, 0x100, 0xffff)]
    return [(name, with_table(name, table), starts, says) for name, table, starts, says in cases]


TABLE_CASES = table_cases()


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


# Under TCG on a loaded host AAVMF with the Secure Boot variables was seen to stall, once in
# some twenty boots, right after it set up its console and before its boot manager printed
# anything (nothing of the image read yet).  Such a boot is started once more; a boot that
# reaches the boot manager is judged as it is, so nothing of the image's verdict is retried.
FIRMWARE_STALL_S = 60


def boot(image, variables, what):
    disk = Uefi_disk(image, variables)
    try:
        for attempt in (1, 2):
            b = Boot(disk.args(extra=NO_NETWORK), what)
            try:
                b.wait_for("BdsDxe:", within=FIRMWARE_STALL_S)
                return b, disk
            except Failure:
                b.kill()
                if attempt == 2 or "BdsDxe:" in b.text() or b.proc.returncode not in (None, -9):
                    raise
                print("NOTE %s: the firmware printed nothing past its console set-up in %d s; "
                      "started again" % (what, FIRMWARE_STALL_S))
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


def table_case(name, image, starts, says):
    """The firmware's verdict on a rewritten table, and verify --cert's: both refuse it (verify
    with the reason), or both take it (verify with a warning naming the deviation)."""
    def test():
        status, out = verify(image)
        if status != (0 if starts else 1) or says not in out or (starts and ": warning: signature: " not in out):
            raise RuntimeError("bootimage verify --cert on %s (the firmware %s it): status %d, no %r:\n%s"
                               % (name, "starts" if starts else "refuses", status, says, out))
        b, disk = boot(image, SECURE_VARS, "table %s under Secure Boot" % name)
        try:
            if starts:
                b.wait_for(PASSED)
                if b.wait_exit() != 0:
                    raise Failure(b, "QEMU exit status")
            else:
                b.wait_for(NOTHING_LEFT)
                b.kill()
        finally:
            disk.remove()
        if not starts and "EFI Wz::Bootstrap" in b.text():
            raise Failure(b, "the firmware started the image")
    test.__name__ = ("starts_" if starts else "refuses_") + "table_" + name
    return test


TESTS = [boots_signed(SECURE_VARS, "Secure Boot: on"),
         boots_signed("/usr/share/AAVMF/AAVMF_VARS.fd", "Secure Boot: setup mode")] + [
    refused(name) for name in REFUSED] + [table_case(*c) for c in TABLE_CASES]

if __name__ == "__main__":
    try:
        status = run_tests(TESTS)
    finally:
        shutil.rmtree(FOLDER, ignore_errors=True)
    sys.exit(status)
