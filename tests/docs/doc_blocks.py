"""The commands the documents in docs/ show, and the check that a test runs every one of them.

A document shows commands only in fenced blocks tagged `sh`, each right behind a line
`<!-- commands: NAME -->` that names it; every other block it shows (a log, a manifest, a
debugging session, a report) is tagged `text`.  A test runs a block as it stands by asking for
it by document and name, `doc_blocks.commands("kernel.md", "template-build")`, so that a change
of the document is a change of what the test runs.

Run as a program (ctest does, `doc_commands`), this file fails when a block is tagged neither
way, when a `sh` block has no name or shares one, or when no test under tests/ asks for a
block; and when a test asks for a block that no document has.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(TOP, "docs")
NAME_LINE = re.compile(r"^<!-- commands: ([a-z0-9-]+) -->$")
FENCE = re.compile(r"^\s*```(\S*)\s*$")
# How a test asks for a block: commands("DOC.md", "NAME") or block("DOC.md", "NAME").
ASKED = re.compile(r"""\b(?:commands|block)\(\s*["']([\w.-]+\.md)["']\s*,\s*["']([a-z0-9-]+)["']\s*\)""")


class Doc_fault(Exception):
    pass


def blocks(doc):
    """Every fenced block of docs/DOC as (line number, tag, name or None, text)."""
    with open(os.path.join(DOCS, doc)) as f:
        lines = f.read().split("\n")
    found, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent = lines[i][:len(lines[i]) - len(lines[i].lstrip())]
        end = i + 1
        while end < len(lines) and not FENCE.match(lines[end]):
            end += 1
        if end == len(lines):
            raise Doc_fault("%s:%d: a fenced block without its end" % (doc, i + 1))
        above = lines[i - 1].strip() if i else ""
        named = NAME_LINE.match(above)
        text = "\n".join(l[len(indent):] if l.startswith(indent) else l for l in lines[i + 1:end])
        found.append((i + 1, m.group(1), named.group(1) if named else None, text))
        i = end + 1
    return found


def block(doc, name):
    """The text of the `sh` block NAME of docs/DOC."""
    for _, tag, n, text in blocks(doc):
        if n == name and tag == "sh":
            return text
    raise Doc_fault("docs/%s has no sh block named %s" % (doc, name))


def commands(doc, name):
    """The commands of block NAME of docs/DOC as a shell runs them: continuation lines joined,
    lines that hold only a comment left out."""
    text = block(doc, name).replace("\\\n", " ")
    return [c.strip() for c in text.splitlines() if c.strip() and not c.strip().startswith("#")]


def faults():
    """What keeps the documents' commands from being run by a test, one line each."""
    out, named = [], {}
    for doc in sorted(f for f in os.listdir(DOCS) if f.endswith(".md")):
        try:
            found = blocks(doc)
        except Doc_fault as e:
            out.append(str(e))
            continue
        for line, tag, name, _ in found:
            where = "docs/%s:%d" % (doc, line)
            if tag not in ("sh", "text"):
                out.append("%s: a block tagged %r: tag it sh (commands, named) or text (anything else)"
                           % (where, tag))
            elif tag == "sh" and not name:
                out.append("%s: a sh block without a <!-- commands: NAME --> line above it" % where)
            elif tag == "sh" and (doc, name) in named:
                out.append("%s: a second sh block named %s" % (where, name))
            elif tag == "sh":
                named[(doc, name)] = where
    asked = set()
    for folder, _, files in os.walk(os.path.join(TOP, "tests")):
        for f in files:
            if f.endswith(".py") and os.path.join(folder, f) != os.path.abspath(__file__):
                with open(os.path.join(folder, f)) as src:
                    asked |= {(m.group(1), m.group(2)) for m in ASKED.finditer(src.read())}
    for key, where in sorted(named.items()):
        if key not in asked:
            out.append("%s: no test under tests/ runs the commands of block %s" % (where, key[1]))
    for doc, name in sorted(asked - set(named)):
        out.append("a test asks for block %s of docs/%s, which has no such sh block" % (name, doc))
    return out


if __name__ == "__main__":
    found = faults()
    for f in found:
        print(f)
    sys.exit(1 if found else 0)
