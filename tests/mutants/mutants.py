#!/usr/bin/env python3
"""Deliberate one-line faults (tests/mutants/*.mutants) and whether the tests catch them.

    mutants.py [--only WORD] FILE.mutants...

Each fault is a block of lines, each value starting in the seventh column:

    name: what the fault is
    file: path from the repository's top
    from: the exact original text (it must occur once in the file; \\n for a line end)
    to:   the text it becomes
    test: the shell command, run in the repository's top, that must fail with the fault
          (it builds what it needs: `make -j8 host && build/host/host_tests --gtest_filter=...`)

The repository is copied once into build/mutants/tree (tracked and new files, with hard links to
the parts set-up fetched), built there, and each fault is made in that copy alone, its test run,
and the file put back.  A fault whose test still passes survives; one whose original text is no
longer found once (another change moved the code), or that does not build, is an error, not a
kill.  Prints one line per
fault and the survivors and errors at the end; exits 1 when there is any.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FETCHED = ["sysroot-arm64", "qemu10", "uboot", "dtb", "apt"]
KEYS = ("name", "file", "from", "to", "test")
VALUE_COLUMN = 6


def read_faults(path):
    faults, current = [], {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if current:
                    faults.append(current)
                current = {}
                continue
            key, sep, value = line.partition(":")
            if not sep or key not in KEYS or key in current:
                sys.exit("%s:%d: expected one of %s: VALUE, each once a block" % (path, number, ", ".join(KEYS)))
            # The value starts in the seventh column: behind the key, its colon and the blanks
            # up to there ("to:   x"), so that a value may begin with blanks of its own.
            pad = VALUE_COLUMN - len(key) - 1
            current[key] = value[pad:] if value[:pad].strip() == "" else value
            current.setdefault("at", "%s:%d" % (path, number))
    if current:
        faults.append(current)
    for fault in faults:
        missing = [k for k in KEYS if k not in fault]
        if missing:
            sys.exit("%s: a fault without %s" % (fault["at"], ", ".join(missing)))
        for k in ("from", "to"):
            fault[k] = fault[k].replace("\\n", "\n").replace("\\t", "\t")
    return faults


def scratch_tree():
    """The copy of the repository the faults are made in, its build folder sharing the fetched
    parts with the repository's (hard links, never written)."""
    tree = os.path.join(TOP, "build", "mutants", "tree")
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=TOP, check=True, capture_output=True).stdout.decode().split("\0")
    wanted = {name for name in files if name and os.path.isfile(os.path.join(TOP, name))}
    # Files the repository no longer has go from the copy too (its build folder stays).
    for folder, dirs, names in os.walk(tree):
        if folder == tree:
            dirs[:] = [d for d in dirs if d != "build"]
        for name in names:
            path = os.path.join(folder, name)
            if os.path.relpath(path, tree) not in wanted:
                os.remove(path)
    for name in sorted(wanted):
        src, dst = os.path.join(TOP, name), os.path.join(tree, name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        # Only what differs is copied again, so that the copy's build stays incremental.
        if not os.path.exists(dst) or open(src, "rb").read() != open(dst, "rb").read():
            shutil.copy2(src, dst)
    build = os.path.join(tree, "build")
    os.makedirs(build, exist_ok=True)
    for part in FETCHED:
        if os.path.isdir(os.path.join(TOP, "build", part)) and not os.path.exists(os.path.join(build, part)):
            subprocess.run(["cp", "-al", os.path.join(TOP, "build", part), build], check=True)
    return tree


def run(command, cwd, log):
    with open(log, "w") as out:
        return subprocess.run(["bash", "-c", command], cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL).returncode


def main():
    p = argparse.ArgumentParser(description="Make each deliberate fault and run the tests that cover it")
    p.add_argument("--only", help="only the faults whose name or file holds this word")
    p.add_argument("lists", nargs="+")
    a = p.parse_args()
    # Stopped from outside, the fault's file is still put back (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("mutants: stopped"))
    faults = [f for path in a.lists for f in read_faults(path)]
    if a.only:
        faults = [f for f in faults if a.only in f["name"] or a.only in f["file"]]
    tree = scratch_tree()
    logs = os.path.join(TOP, "build", "mutants", "logs")
    os.makedirs(logs, exist_ok=True)
    if run("make -j%d all" % os.cpu_count(), tree, os.path.join(logs, "build.log")) != 0:
        sys.exit("mutants: the unchanged copy does not build (build/mutants/logs/build.log)")
    survivors, errors = [], []
    for n, fault in enumerate(faults, 1):
        path = os.path.join(tree, fault["file"])
        label = "%s (%s)" % (fault["name"], fault["file"])
        try:
            with open(path) as f:
                original = f.read()
        except OSError as e:
            errors.append("%s: %s" % (label, e.strerror))
            print("ERROR    %s: %s" % (label, e.strerror), flush=True)
            continue
        count = original.count(fault["from"])
        if count != 1:
            errors.append("%s: the original text is found %d times, not once" % (label, count))
            print("ERROR    %s: the original text is found %d times, not once" % (label, count), flush=True)
            continue
        log = os.path.join(logs, "%02d.log" % n)
        start = time.monotonic()
        try:
            with open(path, "w") as f:
                f.write(original.replace(fault["from"], fault["to"]))
            status = run(fault["test"], tree, log)
        finally:
            with open(path, "w") as f:
                f.write(original)
        took = time.monotonic() - start
        with open(log, errors="replace") as f:
            uncompiled = status != 0 and re.search(r"^\S+:\d+(:\d+)?: error: ", f.read(), re.M)
        if uncompiled:
            errors.append("%s: the fault does not build (%s)" % (label, os.path.relpath(log, TOP)))
            print("ERROR    %s: the fault does not build [%s]" % (label, os.path.relpath(log, TOP)), flush=True)
            continue
        if status == 0:
            survivors.append(label)
        print("%s %s [%.0f s, %s]" % ("SURVIVED" if status == 0 else "killed  ", label, took,
                                      os.path.relpath(log, TOP)), flush=True)
    # The copy as it was, so that the next run builds only what it changes.
    run("make -j%d all" % os.cpu_count(), tree, os.path.join(logs, "build.log"))
    print("mutants: %d faults, %d survived, %d errors" % (len(faults), len(survivors), len(errors)))
    for s in survivors:
        print("  survived: " + s)
    for e in errors:
        print("  error: " + e)
    return 1 if survivors or errors else 0


if __name__ == "__main__":
    sys.exit(main())
