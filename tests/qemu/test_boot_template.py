"""The kernel kit's template kernel, built from docs/kernel.md's lines as a new user would type them:
it boots on all four machines (raspi3b, raspi4b, virt-uefi at EL1 and at EL2, virt-a76), says
hello on the UART it was given, with what its kernel info page holds, and resets the machine the
way the kernel contract says for that platform, which ends QEMU.  And `make run`'s script with
an image of one's own: it says how the boot ended, and a stop at the loader's key prompt ends the
run.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import threading

from qemu_harness import Boot, Failure, Uefi_disk, raspi3b, raspi4b, run_tests, virt_raw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
import doc_blocks  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build"))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOOTIMAGE = os.path.join(BUILD, "host", "bootimage")
IMAGE = os.path.join(BUILD, "kit", "template", "template.efi")   # as make builds it


class Script_failure(Failure):
    """A failed check of a run of a script rather than of one boot."""

    def __init__(self, why):
        Exception.__init__(self, why)


def doc_commands():
    """The commands of docs/kernel.md's template block, continuation lines joined."""
    return doc_blocks.commands("kernel.md", "template-build")


def kit_flags():
    """KIT_CFLAGS and KIT_LDFLAGS of kit/kit.mk, as words."""
    with open(os.path.join(TOP, "kit", "kit.mk")) as f:
        mk = f.read().replace("\\\n", " ")
    words = []
    for name in ("KIT_CFLAGS", "KIT_LDFLAGS"):
        words += re.search(r"^%s :=(.*)$" % name, mk, re.M).group(1).split()
    return words


_built = {}
_lock = threading.Lock()


def doc_template():
    """The images the document's lines make, in a folder that has the repository's kit,
    kernel_interface and build where the lines expect them; the lines run as they stand, but for
    `make run`, which the tests below replace by boots of their own."""
    with _lock:
        if not _built:
            d = tempfile.mkdtemp(prefix="template-")
            for name, target in (("kit", os.path.join(TOP, "kit")),
                                 ("kernel_interface", os.path.join(TOP, "kernel_interface")), ("build", BUILD)):
                os.symlink(target, os.path.join(d, name))
            for c in doc_commands():
                if c.startswith("make "):
                    continue
                r = subprocess.run(["bash", "-c", c], cwd=d, capture_output=True, text=True)
                if r.returncode:
                    raise Script_failure("docs/kernel.md line %r: %s%s" % (c, r.stdout, r.stderr))
            _built.update(raspi=os.path.join(d, "my-kernel.efi"), a76=os.path.join(d, "my-kernel-a76.efi"),
                          elf=os.path.join(d, "my-kernel", "kernel.elf"))
        return _built


def docs_and_contract_have_the_kits_flags():
    gcc = [c for c in doc_commands() if c.startswith("aarch64-linux-gnu-gcc ")]
    if len(gcc) != 1:
        raise Script_failure("docs/kernel.md template block: %d gcc lines" % len(gcc))
    words = shlex.split(gcc[0])[1:]
    drop = {"-T", "-o"}
    given = [w for i, w in enumerate(words) if w not in drop and (i == 0 or words[i - 1] not in drop)
             and not w.endswith(".c")]
    if given != kit_flags():
        raise Script_failure("docs/kernel.md gcc flags %s; kit/kit.mk has %s" % (given, kit_flags()))
    # The contract's block of the same flags.
    with open(os.path.join(TOP, "docs", "kernel-contract.md")) as f:
        doc = f.read()
    block = doc[doc.index("The build flags of such a kernel"):]
    block = block[block.index("```text\n") + 8:]
    words = block[:block.index("```")].split()
    if words[:-2] != kit_flags() or words[-2:] != ["-T", "kernel.ld"]:
        raise Script_failure("contract's build flags %s; kit/kit.mk has %s" % (words, kit_flags()))


def template_verifies():
    for image in (IMAGE, doc_template()["raspi"]):
        r = subprocess.run([BOOTIMAGE, "verify", image], capture_output=True, text=True)
        if r.returncode != 0 or r.stdout != image + ": ok\n":
            raise Script_failure("bootimage verify: %s%s" % (r.stdout, r.stderr))


def template_is_movable():
    """A dynamic segment (the loader may place it anywhere) and no relocation entry in it."""
    r = subprocess.run(["aarch64-linux-gnu-readelf", "-lrW", doc_template()["elf"]],
                       capture_output=True, text=True, check=True)
    if not re.search(r"^\s+DYNAMIC\s", r.stdout, re.M):
        raise Script_failure("no dynamic segment:\n" + r.stdout)
    if "There are no relocations in this file." not in r.stdout:
        raise Script_failure("relocations left:\n" + r.stdout)


def hello(el, platform):
    """The template's lines; every machine here has four cores (the virt boots get -smp 4)."""
    return re.compile(r"\r\ntemplate kernel: hello at EL%d, platform %s, (\d+) memory descriptors, "
                      r"module info block at 0x([0-9a-f]+)\r\n"
                      r"(?:template kernel: a bar drawn on the screen of \d+x\d+\r\n)?"
                      r"template kernel: 4 cores running\r\n"
                      r"template kernel: resetting\r\n" % (el, re.escape(platform)))


def boot_template(args, name, el, platform, log_shown=True):
    b = Boot(args, name)
    b.wait_for("template kernel: resetting\r\n")
    if b.wait_exit() != 0:
        raise Failure(b, "QEMU exit status (the kernel's reset did not end QEMU)")
    m = hello(el, platform).search(b.text())
    if not m:
        raise Failure(b, "no hello line for EL%d, platform %s" % (el, platform))
    if not log_shown:
        return
    # RAM, the module info block, the kernel itself, at least; the block is where the loader
    # said it put it.
    if int(m.group(1)) < 3:
        raise Failure(b, "%s memory descriptors" % m.group(1))
    if not re.search(r"\[ +%s, +[0-9a-f]+\] \{ +[0-9a-f]+\} Root +mbi_rt" % m.group(2), b.text()):
        raise Failure(b, "the module info block's address is not the .mbi_rt region's")


SMP4 = ("-smp", "4")
# (name, machine's command for an image, EL, platform_name, the loader's log shows); the
# platform names the reset: "rpi" the watchdog (mini UART) or PSCI by SMC (PL011; by HVC at EL1),
# "uefi-psci-*" PSCI by that conduit (at EL1 under AAVMF HVC, at EL2 SMC).
MACHINES = [
    ("raspi3b", lambda i: raspi3b(i), 2, "rpi", True),
    ("raspi4b", lambda i: raspi4b(BUILD, i), 2, "rpi", True),
    ("virt_uefi_el1", lambda i: Uefi_disk(i).args(extra=SMP4), 1, "uefi-psci-hvc", True),
    ("virt_uefi_el2", lambda i: Uefi_disk(i).args(virtualization=True, extra=SMP4), 2, "uefi-psci-smc", True),
    ("virt_a76", lambda i: virt_raw(i, extra=SMP4), 2, "rpi", False),
    ("virt_a76_el1", lambda i: virt_raw(i, extra=SMP4, el2=False), 1, "rpi", False),
]


def template_test(name, command, el, platform, log_shown):
    def test():
        images = doc_template()
        image = images["a76"] if name.startswith("virt_a76") else images["raspi"]
        boot_template(command(image), "docs/kernel.md's template on %s" % name, el, platform, log_shown)
    test.__name__ = "doc_template_" + name
    return test


RUN_QEMU = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run-qemu.sh")


def run_script_output(machine, image, **env):
    """Runs scripts/run-qemu.sh MACHINE [IMAGE] as a script would (no terminal); returns (status,
    its last line on stderr, the serial line it showed)."""
    r = subprocess.run([RUN_QEMU, machine] + ([image] if image else []), stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, errors="replace", timeout=90,
                       env=dict(os.environ, **env))
    lines = r.stderr.strip().splitlines()
    return r.returncode, lines[-1] if lines else "", r.stdout


def run_script(machine, image, **env):
    return run_script_output(machine, image, **env)[:2]


def expect_run(machine, image, status, line, **env):
    got = run_script(machine, image, **env)
    if got != (status, line):
        raise Script_failure("run-qemu.sh %s %s %s: status %d, %r; expected %d, %r"
                             % (env, machine, image, got[0], got[1], status, line))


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
    returns = image_of("returns", ["kernel %s/kernel.elf -return" % example])
    stop = ("run: the loader stopped at its key prompt: No kernel module available; the run ends here "
            "(RUN_WAIT=1 waits for the key)")
    a76_log = ("on the Raspberry Pi 5 path the loader writes its log to the Pi 5's UART at 0x107d001000, "
               "which is plain RAM on QEMU virt; the virt PL011 at 0x09000000 shows only what a kernel "
               "writes there itself (kit/template/virt-a76.manifest)")
    cases = [
        # (machine, image, environment, status, last line); the loader's stop ends the run at
        # once, well inside the time limit, unless told to wait; the reason is read on every
        # machine (under UEFI from the firmware console, with no escape bytes on the line).
        ("raspi3b", IMAGE, {}, 0,
         "run: the kernel kernel.elf started at 00200000; then the machine reset or QEMU was quit"),
        ("raspi3b", None, {}, 0, "run: the example kernel's checks passed"),
        ("raspi3b", no_kernel, {"RUN_TIMEOUT": "60"}, 3, stop),
        ("raspi3b", "no-such.efi", {}, 2,
         "run: no image file 'no-such.efi' (make runs in the repository's top, so a relative "
         "RUN_IMAGE is taken from there)"),
        ("raspi4b", no_kernel, {"RUN_TIMEOUT": "60"}, 3, stop),
        ("virt-uefi", no_kernel, {"RUN_TIMEOUT": "60"}, 3, stop),
        ("raspi3b", returns, {"RUN_TIMEOUT": "60"}, 3,
         "run: the kernel returned to the loader, which stopped at its key prompt; the run ends here "
         "(RUN_WAIT=1 waits for the key)"),
        ("raspi3b", no_kernel, {"RUN_WAIT": "1", "RUN_TIMEOUT": "2"}, 4,
         "run: no end after 2 s (last line: Key press reboots...); QEMU stopped (RUN_TIMEOUT=0 waits without limit)"),
        # The Pi 5 path on QEMU virt: the loader's log never shows; the line says why.
        ("virt-a76", doc_template()["a76"], {}, 0,
         "run: the loader's log does not show here (%s); a kernel wrote on the serial line, then the "
         "machine reset or QEMU was quit" % a76_log),
        ("virt-a76", doc_template()["raspi"], {}, 1,
         "run: QEMU ended and the serial line showed nothing: %s; if the loader stopped, `make debug "
         "MACHINE=virt-a76 RUN_IMAGE=...` with `break panic` shows why" % a76_log),
    ]
    for machine, image, env, status, line in cases:
        expect_run(machine, image, status, line, **env)


def run_script_starts_four_cores():
    """`make run` gives every machine the four cores of a Raspberry Pi (QEMU's virt board has one
    unless told), so that a kernel of one's own can start the others there too."""
    for machine, image in (("virt-uefi", IMAGE), ("virt-a76", doc_template()["a76"])):
        status, line, shown = run_script_output(machine, image)
        if status != 0 or "template kernel: 4 cores running" not in shown:
            raise Script_failure("run-qemu.sh %s %s: status %d, %r; serial line:\n%s"
                                 % (machine, image, status, line, shown))


WATCH_BOOT = os.path.join(TOP, "scripts", "watch-boot.py")


def watch_ends_a_silent_run_where_the_log_is_unseen():
    """On virt-a76 a run that shows nothing at all ends after the quiet limit, on a terminal too
    (no time limit given), with the reason; output that does show lifts the limit."""
    log = tempfile.mktemp(prefix="watch-")
    cases = [
        # (what the serial line gives, timeout, status, start of the last line)
        ("sleep 3", 0, 4, "run: nothing shown after 1 s: on the Raspberry Pi 5 path the loader writes"),
        ("sleep 0.5; echo hello; sleep 2", 0, 0, "run: the loader's log does not show here"),
    ]
    for feed, timeout, status, line in cases:
        r = subprocess.run("(%s) | %s --log %s --machine virt-a76 --quiet-limit 1 --timeout %d"
                           % (feed, WATCH_BOOT, log, timeout), shell=True, capture_output=True, text=True)
        if r.returncode != status or not r.stderr.startswith(line):
            raise Script_failure("watch-boot.py fed %r: status %d, %r" % (feed, r.returncode, r.stderr))


KIT_KERNEL = """#include "wz_kernel.h"
WZ_KERNEL_INFO_PAGE(kip, WZ_STRING("linkage check"));
WZ_KERNEL_OPTIONS(options);
%s
"""
ENTRY = "WZ_KERNEL_ENTRY(kmain, 0x4000);"
CORES = "WZ_CORE_ENTRY(cmain, 0x1000, 4);"
MAIN, STATIC_MAIN = "void kmain(void) {}", "static void kmain(void) {}"
CORE, STATIC_CORE = "void cmain(unsigned c, uint64_t x) { (void)c; (void)x; }", \
    "static void cmain(unsigned c, uint64_t x) { (void)c; (void)x; }"


def kit_names_the_fix_for_a_static_function():
    """A kit macro's function of internal linkage (static, before or after the macro) or of C++
    linkage: the link fails, and the linker's line names the macro, the function and the fix;
    with external C linkage the same kernels link."""
    cases = [
        # (language, the source's lines, the label that must be named, or None: links)
        ("c", [ENTRY, MAIN], None),
        ("c", [ENTRY, STATIC_MAIN], "WZ_KERNEL_ENTRY_needs_kmain"),
        ("c", [STATIC_MAIN, ENTRY], "WZ_KERNEL_ENTRY_needs_kmain"),
        ("c", [ENTRY, MAIN, CORES, CORE], None),
        ("c", [ENTRY, MAIN, CORES, STATIC_CORE], "WZ_CORE_ENTRY_needs_cmain"),
        ("c++", [ENTRY, 'extern "C" ' + MAIN], None),
        ("c++", [ENTRY, MAIN], "WZ_KERNEL_ENTRY_needs_kmain"),
    ]
    d = tempfile.mkdtemp(prefix="linkage-")
    flags = [f for f in kit_flags() if f != "-std=c11"]
    for language, lines, label in cases:
        src = os.path.join(d, "k.c")
        with open(src, "w") as f:
            f.write(KIT_KERNEL % "\n".join(lines))
        r = subprocess.run(["aarch64-linux-gnu-gcc", "-x", language] + flags
                           + ["-T", "kit/template/kernel.ld", "-o", os.path.join(d, "k.elf"), src],
                           cwd=TOP, capture_output=True, text=True)
        said = r.stdout + r.stderr
        if label is None:
            if r.returncode:
                raise Script_failure("%s %s did not link: %s" % (language, lines, said))
            continue
        want = "in function `%s_with_external_linkage__not_static__extern_C_in_Cxx':" % label
        if r.returncode == 0 or want not in said:
            raise Script_failure("%s %s: status %d, no %r in\n%s" % (language, lines, r.returncode, want, said))


TESTS = [kit_names_the_fix_for_a_static_function, docs_and_contract_have_the_kits_flags, template_verifies, template_is_movable] + \
    [template_test(*m) for m in MACHINES] + [run_script_reports_the_end, run_script_starts_four_cores,
                                                   watch_ends_a_silent_run_where_the_log_is_unseen]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
