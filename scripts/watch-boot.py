#!/usr/bin/env python3
"""Shows a boot's serial line as it comes and says how the boot ended.

Reads QEMU's output on stdin, copies it to stdout and to --log unchanged, and ends:
  - when the output ends (QEMU exited: the machine reset, or it was quit);
  - at the loader's key prompt ("Key press reboots..."), unless --wait-at-prompt: the loader
    has stopped and waits for one key, which a scripted run would never send;
  - when the UEFI firmware refused to start the image (Secure Boot): what it tries next (the
    network, its shell) is not the image;
  - after --timeout seconds without an end (0: no limit).
Then it prints one line "run: ..." on stderr and exits 0 when the boot went as far as it should
(with --example: the example kernel's checks passed; else a kernel was started and the machine
reset), 3 when the loader stopped at its prompt, 4 on the timeout, 1 otherwise.

A kernel that prints nothing for --kernel-quiet seconds after the loader started it gets one
line "run: ..." saying how to find out why, and the run goes on.

On a machine whose loader console QEMU does not show (--machine, qemu_machines.py's
LOADER_LOG_UNSEEN) the line says why nothing of the loader shows, and a run that shows nothing
at all for --quiet-limit seconds ends there, on a terminal too.

usage: watch-boot.py --log FILE [--timeout SECONDS] [--wait-at-prompt] [--example]
                     [--machine NAME] [--quiet-limit SECONDS] [--kernel-quiet SECONDS]
"""
import argparse
import os
import re
import select
import sys
import time

from qemu_machines import LOADER_LOG_UNSEEN

PROMPT = b"Key press reboots..."
STARTED = re.compile(rb"  Starting kernel (\S+) at ([0-9a-f]+)\r?\n")
BANNER = b"\nWz Bootstrapper\r\n"
UEFI_BANNER = b"EFI Wz::Bootstrap"
PASSED = b"example kernel: all checks passed"
FAILED = b"example kernel: check failed"
# AAVMF's refusal of the disk's image under Secure Boot (a whole line).
REFUSED = re.compile(rb"BdsDxe: failed to (?:load|start) Boot\d+ \"UEFI Non-Block Boot Device\" .*: "
                     rb"(?:Access Denied|Security Violation)\r?\n")
ESCAPE = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")


CONTROL = re.compile(rb"[\x00-\x1f\x7f]")


def last_line_before(out, end):
    """The last line of out[:end] with printable text, without escape sequences and control
    bytes; "" when there is none."""
    lines = [CONTROL.sub(b"", ESCAPE.sub(b"", l)).strip() for l in out[:end].splitlines()]
    lines = [l for l in lines if l]
    return lines[-1].decode("latin-1") if lines else ""


def silent_kernel_hint(args):
    # A kernel that faults stops without a word unless it reports its own faults: the loader
    # hands VBAR over as it found it.
    return ("A fault in the kernel is silent unless it installs the kit's fault reports (wz_faults_install, "
            "docs/kernel.md); `make debug MACHINE=%s RUN_IMAGE=...` shows where it is" % (args.machine or "raspi3b"))


def verdict(out, how, args):
    """(status, text) for a boot whose output is out and which ended how."""
    started = STARTED.search(out)
    prompt = out.find(PROMPT)
    if args.example and PASSED in out:
        return 0, "the example kernel's checks passed"
    if args.example and FAILED in out:
        return 1, "the example kernel reported a failed check"
    if prompt >= 0 and (prompt > started.end() if started else False):
        stop = "the kernel returned to the loader, which stopped at its key prompt"
    elif prompt >= 0:
        reason = last_line_before(out, prompt) or "(no reason printed)"
        stop = "the loader stopped at its key prompt: %s" % reason
    else:
        stop = None
    if how == "prompt":
        return 3, stop + "; the run ends here (RUN_WAIT=1 waits for the key)"
    if how == "refused":
        return 1, "the UEFI firmware refused to start the image (unsigned, changed after signing, or " \
                  "signed by a key not in its db); QEMU stopped"
    unseen = LOADER_LOG_UNSEEN.get(args.machine) if BANNER not in out and UEFI_BANNER not in out else None
    shown = last_line_before(out, len(out))
    if how == "quiet":
        return 4, "nothing shown after %d s: %s; QEMU stopped" % (args.quiet_limit, unseen)
    if how == "timeout" and started and prompt < 0:
        after = last_line_before(out[started.end():], len(out)) if out[started.end():].strip() else None
        what = "(last line: %s)" % after if after else "after the loader started the kernel %s at %s, which " \
            "printed nothing more" % (started.group(1).decode("latin-1"), started.group(2).decode("latin-1"))
        return 4, "no end after %d s %s; QEMU stopped (RUN_TIMEOUT=0 waits without limit).  %s" % (
            args.timeout, what, silent_kernel_hint(args))
    if how == "timeout":
        return 4, "no end after %d s (last line: %s); QEMU stopped (RUN_TIMEOUT=0 waits without limit)" % (
            args.timeout, last_line_before(out, len(out)))
    if stop:
        return 1, stop
    if args.example:
        return 1, "the boot ended without the example kernel's report"
    if started:
        return 0, "the kernel %s started at %s; then the machine reset or QEMU was quit" % (
            started.group(1).decode("latin-1"), started.group(2).decode("latin-1"))
    if UEFI_BANNER in out and BANNER not in out:
        return 0, ("the loader ran under UEFI, where its log goes to the board's UART, which this machine "
                   "does not show; then the machine reset or QEMU was quit")
    if unseen and shown:
        return 0, "the loader's log does not show here (%s); a kernel wrote on the serial line, then the " \
                  "machine reset or QEMU was quit" % unseen
    if unseen:
        return 1, ("QEMU ended and the serial line showed nothing: %s; if the loader stopped, `make debug "
                   "MACHINE=%s RUN_IMAGE=...` with `break panic` shows why" % (unseen, args.machine))
    if not shown:
        return 1, ("QEMU ended and the serial line showed nothing: the loader was given -noserial, or "
                   "the image's kernel started without a word")
    return 1, "QEMU ended before the loader started a kernel (last line: %s)" % last_line_before(out, len(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=int, default=0)
    ap.add_argument("--wait-at-prompt", action="store_true")
    ap.add_argument("--example", action="store_true")
    ap.add_argument("--machine", default="")
    ap.add_argument("--quiet-limit", type=int, default=30)
    ap.add_argument("--kernel-quiet", type=int, default=10)
    args = ap.parse_args()

    out = b""
    deadline = time.monotonic() + args.timeout if args.timeout > 0 else None
    how = "exit"
    limit = deadline
    if args.machine in LOADER_LOG_UNSEEN:
        quiet_end = time.monotonic() + args.quiet_limit
        deadline = quiet_end if deadline is None else min(deadline, quiet_end)
    fd = sys.stdin.fileno()
    hint_at, hint_pending = None, True   # the silent kernel's hint: when it is due, not yet given
    with open(args.log, "wb") as log:
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            if hint_at is not None:
                due = max(0.0, hint_at - time.monotonic())
                wait = due if wait is None else min(wait, due)
            ready, _, _ = select.select([fd], [], [], wait)
            if not ready and hint_at is not None and time.monotonic() >= hint_at:
                # Said once, while the run goes on (on a terminal it has no time limit).
                started = STARTED.search(out)
                sys.stderr.write("run: the loader started the kernel %s at %s %d s ago, and it printed nothing since.  "
                                 "%s\n" % (started.group(1).decode("latin-1"), started.group(2).decode("latin-1"),
                                           args.kernel_quiet, silent_kernel_hint(args)))
                sys.stderr.flush()
                hint_at, hint_pending = None, False
                continue
            if not ready:
                how = "quiet" if not out and args.machine in LOADER_LOG_UNSEEN and (
                    args.timeout <= 0 or args.quiet_limit < args.timeout) else "timeout"
                break
            data = os.read(fd, 65536)
            if not data:
                break
            if not out and args.machine in LOADER_LOG_UNSEEN:   # something shows: no quiet limit
                deadline = limit
            out += data
            started = STARTED.search(out)
            quiet_since_start = started and not CONTROL.sub(b"", ESCAPE.sub(b"", out[started.end():])).strip()
            hint_at = time.monotonic() + args.kernel_quiet if quiet_since_start and hint_pending else None
            hint_pending = hint_pending and not (started and not quiet_since_start)
            sys.stdout.buffer.write(data)
            sys.stdout.flush()
            log.write(data)
            log.flush()
            # The prompt line is complete once its CR LF has arrived.
            at = out.find(PROMPT)
            if at >= 0 and not args.wait_at_prompt and b"\n" in out[at:]:
                how = "prompt"
                break
            if UEFI_BANNER not in out and REFUSED.search(out):
                how = "refused"
                break
    status, text = verdict(out, how, args)
    sys.stderr.write("run: %s\n" % text)
    return status


if __name__ == "__main__":
    sys.exit(main())
