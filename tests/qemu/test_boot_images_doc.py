"""docs/images.md's `bootimage` lines, run as they stand on an image of the example system: the
image they build verifies, inspect names its modules, extract gives back the very files of the
manifest, and the signed image verifies against the signing certificate and boots on raspi3b
(whose raw entry ignores the signature) to the example kernel's passed checks.
"""
import filecmp
import os
import subprocess
import sys
import tempfile

from qemu_harness import Boot, raspi3b, run_tests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
import doc_blocks  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
EX = os.path.join(BUILD, "example")
FILES = ["kernel.elf", "tessel.elf", "roottask.elf", "data-4k.bin", "data-odd.bin", "hello.txt"]


def documented_commands():
    with tempfile.TemporaryDirectory() as d:
        os.symlink(BUILD, os.path.join(d, "build"))
        # The system of the lines: the example's manifest beside its files, and a key of
        # one's own made as the document's "For a real machine" says.
        with open(os.path.join(EX, "example.manifest")) as f, open(os.path.join(d, "my-system.manifest"), "w") as m:
            m.write(f.read())
        for name in FILES:
            os.symlink(os.path.join(EX, name), os.path.join(d, name))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "3650", "-nodes",
                        "-subj", "/CN=My db key", "-keyout", "db.key", "-out", "db.pem"],
                       cwd=d, check=True, capture_output=True, timeout=120)
        said = {}
        for c in doc_blocks.commands("images.md", "bootimage-commands"):
            r = subprocess.run(["bash", "-c", c], cwd=d, capture_output=True, text=True, timeout=120)
            if r.returncode:
                raise AssertionError("docs/images.md line %r: %s%s" % (c, r.stdout, r.stderr))
            said[c.split()[1]] = r.stdout
        if said.get("verify") != "my-system.efi: ok\n":
            raise AssertionError("verify said %r" % said.get("verify"))
        if not all(name in said.get("inspect", "") for name in FILES):
            raise AssertionError("inspect names not every module:\n%s" % said.get("inspect"))
        for name in FILES:
            if not filecmp.cmp(os.path.join(EX, name), os.path.join(d, "out", name), shallow=False):
                raise AssertionError("extract gave back another %s" % name)
        signed = os.path.join(d, "my-system.signed.efi")
        r = subprocess.run([os.path.join(BUILD, "host", "bootimage"), "verify", signed, "--cert", "db.pem"],
                           cwd=d, capture_output=True, text=True, timeout=120)
        if r.returncode or not r.stdout.endswith(": ok\n"):
            raise AssertionError("verify --cert db.pem of the signed image: %s%s" % (r.stdout, r.stderr))
        b = Boot(raspi3b(signed), "the documented lines' signed image on raspi3b")
        b.wait_for("example kernel: all checks passed")
        b.kill()


TESTS = [documented_commands]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
