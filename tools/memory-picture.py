#!/usr/bin/env python3
"""Draws a boot's memory map as an SVG picture.

    memory-picture.py --log BOOT.LOG [--image IMAGE.efi] -o PICTURE.svg
        from the serial line of a boot: the RAM, the loader's regions by type (its last region
        list), the modules where they were moved (named by their file names from IMAGE, the
        image that boot booted, when given), the kernel's memory descriptors when the example
        kernel's report is there, and on a "region overlap" stop the two regions that collided
    memory-picture.py --image IMAGE.efi [--bootimage PATH] -o PICTURE.svg
        from an image alone, what it would place where: the ranges the loader keeps for itself
        at the raw entry and the binaries' segments at their linked places (both from
        `bootimage inspect --json`, which reads them with the loader's own code), and the
        modules' sizes

Addresses grow downwards.  The scale is not linear: every range between two addresses the
picture names gets a height that grows with the logarithm of its size, so a 4 KiB page and a
GiB of RAM are both seen.  Ranges of one column that overlap are put side by side, and every
overlap of ranges that must not overlap (the two regions of a "region overlap" stop, the
moved modules, the linked places of an image's binaries and the loader's own ranges) is drawn
as a red band over the whole picture with its addresses (class "overlap", attributes
data-first and data-last).
"""
import argparse
import json
import math
import os
import re
import subprocess
import sys
from xml.sax import saxutils

# Colours of the loader's region types and of the kernel's descriptor types.
REGION_COLOURS = {"Ram": "#d9ead3", "Kern": "#f4a261", "Tessel": "#e9c46a", "Root": "#8ecae6",
                  "Boot": "#b7b7e4", "Arch": "#bdbdbd", "Info": "#c9e4de", "Gap": "#ffffff"}
# Kernel info page descriptor types (the kernel contract's table).
DESCRIPTOR_TYPES = {0x1: ("RAM", "#d9ead3"), 0x2: ("kernel", "#f4a261"),
                    0x3: ("root pager", "#e9c46a"), 0xD: ("firmware info", "#c9e4de"),
                    0xE: ("boot loader (root task)", "#8ecae6"), 0xF: ("arch", "#bdbdbd")}
KINDS = {1: "kernel", 2: "root pager", 3: "root task", 0: "module"}


class Item:
    """A range [first, last] (inclusive) in a column; group names the set whose members must not
    overlap each other (None: may overlap)."""

    def __init__(self, first, last, label, colour, group=None):
        self.first, self.last, self.label, self.colour, self.group = first, last, label, colour, group


# Bytes that XML 1.0 does not allow in a document (C0 controls but tab, line feed and carriage
# return; DEL and the C1 controls, which latin-1 reading turns a log's bytes 0x7f-0x9f into, are
# allowed but invisible): shown as \\xNN.
UNPRINTABLE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")


def escape(text):
    """text as it may stand in the SVG's text and in its quoted attributes."""
    return saxutils.escape(UNPRINTABLE.sub(lambda m: "\\x%02x" % ord(m.group()), text),
                           {'"': "&quot;", "'": "&apos;"})


# ---- Reading a boot log.

# A region as Region::print writes it: bounds, size, type name ("?" for one it does not know) and
# the name, which a region may lack.
REGION = re.compile(r"\[\s*([0-9a-f]+),\s*([0-9a-f]+)\]\s*\{\s*[0-9a-f]+\}\s+(\S+)(?:\s+(.*?))?\s*$")
BANNER = re.compile(r"^Wz Bootstrapper$", re.M)


def last_boot(text):
    """The part of a serial log the last boot printed (a log kept across resets holds several),
    and how many boots the log holds."""
    text = text.replace("\r", "")
    starts = [m.start() for m in BANNER.finditer(text)]
    return (text[starts[-1]:] if starts else text), len(starts)


def region_item(m, label, colour, group=None):
    name = " ".join(x for x in (m.group(3), m.group(4)) if x)
    return Item(int(m.group(1), 16), int(m.group(2), 16), label + name, colour, group)


def from_log(text, records=()):
    """The columns and notes of a boot's log; records: the image's module records (`bootimage
    inspect --json`), whose names label the moved modules by their index."""
    text, boots = last_boot(text)
    lines = text.split("\n")
    columns = {}
    # The last dump of each region list the loader printed (a stop prints it again, whole).
    dumps = {}
    i = 0
    while i < len(lines):
        title = re.match(r"Regions of list '(\w+)'", lines[i])
        i += 1
        if not title:
            continue
        dump = dumps[title.group(1)] = []
        while i < len(lines) and lines[i].startswith("    ["):
            m = REGION.search(lines[i])
            if not m:
                break
            # The list may hold ranges that overlap by design (under UEFI the ACPI root
            # pointer's page inside the ACPI tables, the firmware's own ranges): they stand
            # side by side; the overlap that stops a boot is the pair below.
            dump.append(region_item(m, "", REGION_COLOURS.get(m.group(3), "#ffffff")))
            i += 1
    # RAM as the loader reported it; a boot that stopped before (an overlap in the RAM list)
    # shows it in the list's dump.
    columns["RAM"] = [Item(int(a, 16), int(b, 16), "RAM", REGION_COLOURS["Ram"])
                      for a, b in re.findall(r"^  RAM: ([0-9a-f]+) - ([0-9a-f]+):", text, re.M)] \
        or [Item(r.first, r.last, "RAM", REGION_COLOURS["Ram"]) for r in dumps.get("RAM", [])]
    columns["loader's regions"] = dumps.get("regions", [])
    new = re.search(r"New region for list \w+:\s*(\[.*)$", text, re.M)
    taken = re.search(r"overlaps with:\s*(\[.*)$", text, re.M)
    stop = [region_item(m, what + ": ", "#e76f51", "stop")
            for what, line in (("new", new), ("taken", taken)) if line
            for m in [REGION.search(line.group(1))] if m]
    if stop:
        columns["region overlap"] = stop
    # The modules: the kernel's report names them; else the loader's moves.
    report = re.findall(r'^module (\d+) kind (\d+) \[0x([0-9a-f]+), 0x([0-9a-f]+)\) crc32 0x[0-9a-f]+ '
                        r'cmdline "([^" ]*)', text, re.M)
    if report:
        mods = [Item(int(a, 16), int(b, 16) - 1, "%s (%s)" % (name, KINDS.get(int(k), "module")),
                     "#a8dadc", "modules") for _, k, a, b, name in report if int(b, 16) > int(a, 16)]
    else:
        def module_label(n):
            if int(n) < len(records):
                return "%s (%s)" % (records[int(n)]["name"], KINDS.get(records[int(n)]["kind"], "module"))
            return "module %s" % n
        mods = [Item(int(c, 16), int(d, 16), module_label(n), "#a8dadc", "modules")
                for n, c, d in re.findall(r"moving module (\d+) \{ [0-9a-f]+-[0-9a-f]+ \} -> "
                                          r"\{ ([0-9a-f]+)-([0-9a-f]+) \}", text)]
    if mods:
        columns["modules"] = mods
    descriptors = []
    for a, b, t, sub in re.findall(r"^mem: 0x([0-9a-f]+) - 0x([0-9a-f]+) type 0x([0-9a-f]+) sub 0x([0-9a-f]+)",
                                   text, re.M):
        name, colour = DESCRIPTOR_TYPES.get(int(t, 16), ("type 0x" + t, "#ffffff"))
        descriptors.append(Item(int(a, 16), int(b, 16), "%s (sub %s)" % (name, sub) if sub != "0" else name,
                                colour))
    if descriptors:
        columns["kernel's descriptors"] = descriptors
    notes = ["the log holds %d boots: the last is drawn" % boots] if boots > 1 else []
    stop = re.search(r"^(region overlap|[A-Z].*[^:\s])[ \t]*\n+[ \t]*\x1b?\[?1?m?Key press reboots", text, re.M)
    if stop:
        notes.append("the boot stopped: " + stop.group(1))
    elif "  Starting kernel " in text:
        notes.append("the kernel was started")
    return columns, notes


# ---- Reading an image.

class Refusal(Exception):
    """What the picture cannot be drawn from, said in one line."""


def inspect(image, bootimage):
    """`bootimage inspect --json` of the image; a missing, cut or foreign file is a Refusal with
    the line bootimage gave."""
    if not os.path.isfile(image):
        raise Refusal("no image file %s" % image)
    try:
        run = subprocess.run([bootimage, "inspect", "--json", image], capture_output=True,
                             text=True, errors="replace", timeout=120)
    except OSError as e:
        raise Refusal("cannot run %s: %s" % (bootimage, e.strerror))
    except subprocess.TimeoutExpired:
        raise Refusal("%s inspect took longer than 120 s on %s" % (bootimage, image))
    said = [line for line in run.stderr.splitlines() + run.stdout.splitlines() if line.strip()]
    if run.returncode != 0:
        raise Refusal("%s is no image bootimage can read: %s" % (image, said[0] if said else
                                                                   "status %d" % run.returncode))
    try:
        info = json.loads(run.stdout)
        info["placement"], info["records"], info["loader_cmdline"]
    except (ValueError, KeyError, TypeError):
        raise Refusal("bootimage inspect --json gave no description of %s" % image)
    return info


def from_image(image, bootimage):
    info = inspect(image, bootimage)
    placement = info["placement"]
    columns = {"loader (raw entry)": [Item(r["first"], r["last"], r["what"], "#b7b7e4", "placed")
                                      for r in placement["loader_ranges"]]}
    binaries = []
    for b in placement["binaries"]:
        for n, s in enumerate(b.get("segments", [])):
            binaries.append(Item(s["first"], s["last"],
                                 "%s segment %d (%s%s)" % (b["name"], n, KINDS.get(b["kind"], "?"),
                                                           ", movable" if b["movable"] else ""),
                                 "#f4a261" if b["kind"] == 1 else "#8ecae6", "placed"))
    columns["binaries (linked)"] = binaries
    notes = ["%s %s: %d bytes" % (r["kind_name"], r["name"], r["size"]) for r in info["records"]]
    notes.append("the modules are packed behind the module address at boot (loader command line: %s)"
                 % info["loader_cmdline"])
    # Every overlap of linked places is drawn; whether the boot moves a binary off it or stops
    # depends on the order the loader takes them in, which the boot's own picture shows.
    movable = [b["name"] for b in placement["binaries"] if b.get("movable")]
    if movable:
        notes.append("movable (the loader places them elsewhere when their place is taken at their turn): "
                     + ", ".join(movable))
    return columns, notes


# ---- Overlaps and drawing.

def overlaps(columns):
    """[first, last, a, b] for each pair of items of one group that overlap."""
    groups = {}
    for items in columns.values():
        for it in items:
            if it.group:
                groups.setdefault(it.group, []).append(it)
    found = []
    for items in groups.values():
        items = sorted(items, key=lambda i: (i.first, i.last))
        for i, a in enumerate(items):
            for b in items[i + 1:]:
                if b.first > a.last:
                    break
                found.append((b.first, min(a.last, b.last), a, b))
    return found


def axis(columns, marks):
    """The picture's y for each address it names: a height per step between two named addresses
    that grows with the step's size."""
    points = {0}
    for items in columns.values():
        for it in items:
            points.update((it.first, it.last + 1))
    for first, last, _, _ in marks:
        points.update((first, last + 1))
    points = sorted(points)
    y, at = 40.0, {}
    for p, q in zip(points, points[1:] + [None]):
        at[p] = y
        if q is not None:
            y += min(90.0, 16.0 + 5.0 * max(0.0, math.log2(q - p) - 10))
    return at, y


NUMBER = re.compile(r"0x[0-9a-fA-F]+|[0-9]+")


def fit(label, chars):
    """The label as it fits in chars characters: whole, or cut with an ellipsis that says so (the
    range's title holds it whole).  A cut never falls inside a number ("module 00", an
    address): the number goes whole, since a part of it would read as another number."""
    if len(label) <= chars:
        return label
    cut = max(chars - 1, 0)
    for m in NUMBER.finditer(label):
        if m.start() < cut < m.end():
            cut = m.start()
    return label[:cut] + "\u2026"


def lanes(items):
    """Sub-column per item so that overlapping items of a column stand side by side."""
    ends, lane_of = [], {}
    for it in sorted(items, key=lambda i: (i.first, -i.last)):
        for n, end in enumerate(ends):
            if end < it.first:
                ends[n] = it.last
                lane_of[id(it)] = n
                break
        else:
            lane_of[id(it)] = len(ends)
            ends.append(it.last)
    return lane_of, max(1, len(ends))


def svg(columns, notes, title):
    marks = overlaps(columns)
    at, bottom = axis(columns, marks)
    col_w, left = 250, 120
    width = max(left + col_w * len(columns) + 20,
                16 + 6.1 * max([len(n) for n in notes] + [60 + len(a.label) + len(b.label) for _, _, a, b in marks] + [0]))
    height = bottom + 30 + 16 * (len(notes) + len(marks))
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="monospace" '
           'font-size="10">' % (width, height),
           '<defs><pattern id="hatch" width="6" height="6" patternUnits="userSpaceOnUse" '
           'patternTransform="rotate(45)"><rect width="3" height="6" fill="#d62828" '
           'fill-opacity="0.55"/></pattern></defs>',
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="8" y="16" font-size="13" font-weight="bold">%s</text>' % escape(title)]
    for x, name in enumerate(columns):
        out.append('<text x="%d" y="32" font-weight="bold">%s</text>' % (left + x * col_w + 4, escape(name)))
    for address, y in sorted(at.items()):
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#eeeeee"/>' % (left - 4, y, width - 10, y))
        out.append('<text x="4" y="%.1f">%#012x</text>' % (y + 3, address))
    for x, (name, items) in enumerate(columns.items()):
        lane_of, n = lanes(items)
        w = (col_w - 10) / n
        for it in items:
            x0 = left + x * col_w + lane_of[id(it)] * w
            y0, y1 = at[it.first], at[it.last + 1]
            out.append('<g class="range" data-column="%s" data-first="%#x" data-last="%#x"><title>%s [%#x, %#x]'
                       '</title><rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s" stroke="#555555"/>'
                       '<text x="%.1f" y="%.1f">%s</text></g>'
                       % (escape(name), it.first, it.last, escape(it.label), it.first, it.last, x0, y0,
                          w - 2, max(1.0, y1 - y0), it.colour, x0 + 3, y0 + min(11.0, (y1 - y0) / 2 + 4),
                          escape(fit(it.label, int(w / 6.2)))))
    for n, (first, last, a, b) in enumerate(marks):
        y0, y1 = at[first], at[last + 1]
        out.append('<g class="overlap" data-first="%#x" data-last="%#x"><title>overlap [%#x, %#x]: %s and %s'
                   '</title><rect x="%d" y="%.1f" width="%d" height="%.1f" fill="url(#hatch)" '
                   'stroke="#d62828" stroke-width="2"/></g>'
                   % (first, last, first, last, escape(a.label), escape(b.label), left - 6, y0,
                      width - left - 4, max(2.0, y1 - y0)))
        out.append('<text x="8" y="%.1f" fill="#d62828" font-weight="bold">overlap [%#x, %#x]: %s and %s</text>'
                   % (bottom + 20 + 16 * n, first, last, escape(a.label), escape(b.label)))
    for n, note in enumerate(notes):
        out.append('<text x="8" y="%.1f">%s</text>' % (bottom + 20 + 16 * (len(marks) + n), escape(note)))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    p = argparse.ArgumentParser(description="Draw a boot's memory map as an SVG picture")
    p.add_argument("--log", help="the serial line of a boot")
    p.add_argument("--image", help="a boot image (what it would place where); with --log the image "
                                   "that boot booted, which names its modules")
    p.add_argument("--bootimage", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build", "host", "bootimage"))
    p.add_argument("-o", "--output", required=True)
    a = p.parse_args()
    if not a.log and not a.image:
        p.error("one of the arguments --log --image is required")
    if a.log:
        try:
            records = inspect(a.image, a.bootimage)["records"] if a.image else ()
        except Refusal as e:
            sys.exit("memory-picture: %s" % e)
        with open(a.log, encoding="latin-1") as f:
            columns, notes = from_log(f.read(), records)
        title = "Memory of the boot in " + os.path.basename(a.log)
        if not columns["RAM"] and not columns["loader's regions"]:
            sys.exit("memory-picture: the last boot in %s printed no RAM lines and no region list"
                     % a.log)
    else:
        try:
            columns, notes = from_image(a.image, a.bootimage)
        except Refusal as e:
            sys.exit("memory-picture: %s" % e)
        title = "What %s would place where (linked places)" % os.path.basename(a.image)
    columns = {k: v for k, v in columns.items() if v}
    with open(a.output, "w", encoding="utf-8") as f:
        f.write(svg(columns, notes, title))
    return 0


if __name__ == "__main__":
    sys.exit(main())
