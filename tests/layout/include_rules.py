"""The include rules of the tree's layout, read from the sources' #include lines:

- boot_image/ (the boot image's format and reading rules, shared by the loader and bootimage)
  and kernel_interface/ (the headers the kernel side includes) include nothing of the loader's
  folders, the drivers or the tool: they stand below everything that uses them;
- the kernel kit (kit/) reaches only kernel_interface/;
- the drivers (drivers/) and the runtime (server/runtime/) include nothing of the
  architecture's or the platforms' code (server/src/ARCH-*/, server/src/platform/);
- bootimage (tools/bootimage/) includes nothing of the loader's folders but the shared ones;
- the loader's own files (server/src/) include one another without a loop: a file's header, its
  sources and its tests' view of it are one unit (x.h, x.cc, x.target.cc), and no unit reaches
  itself again through the headers it includes.

Run as a program (ctest does, `include_rules`); prints each include that breaks a rule and fails.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = (".h", ".cc", ".c", ".S")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def files_in(folder):
    out = []
    for d, _, names in os.walk(os.path.join(TOP, folder)):
        out += [os.path.relpath(os.path.join(d, n), TOP) for n in names if n.endswith(SOURCES)]
    return sorted(out)


def main():
    # Where each header name lives (the builds put every source folder on the include path).
    folders = ["boot_image", "kernel_interface", "server", "drivers", "tools/bootimage", "kit"]
    home = {}
    for folder in folders:
        for f in files_in(folder):
            home.setdefault(os.path.basename(f), []).append(f)
    # (folder, the folders its includes may reach, the folders they must not reach)
    rules = [
        ("boot_image", ("boot_image/", "kernel_interface/"), ()),
        ("kernel_interface", ("kernel_interface/",), ()),
        ("kit", ("kit/", "kernel_interface/"), ()),
        ("drivers", ("",), ("server/src/ARCH-", "server/src/platform/")),
        ("server/runtime", ("",), ("server/src/ARCH-", "server/src/platform/")),
        ("tools/bootimage", ("tools/bootimage/", "boot_image/", "kernel_interface/"), ()),
    ]
    faults = []
    for folder, allowed, barred in rules:
        for f in files_in(folder):
            with open(os.path.join(TOP, f), errors="replace") as src:
                for name in INCLUDE.findall(src.read()):
                    # Beside the file first, as the compiler looks.
                    beside = os.path.normpath(os.path.join(os.path.dirname(f), name))
                    places = [beside] if os.path.exists(os.path.join(TOP, beside)) else home.get(os.path.basename(name), [])
                    for p in places:
                        if not p.startswith(allowed) or (barred and p.startswith(barred)):
                            faults.append("%s includes %s (%s), which %s may not reach" % (f, name, p, folder))
    faults += include_loops("server/src", home)
    for line in faults:
        print(line)
    return 1 if faults else 0


def unit_of(path):
    """x.h, x.cc, x.target.cc and x.S in one folder are one unit: the folder and x."""
    folder, name = os.path.split(path)
    return os.path.join(folder, name.split(".")[0])


def include_loops(folder, home):
    """Each loop of units of folder through their includes, as one line naming its units."""
    edges = {}
    for f in files_in(folder):
        reach = edges.setdefault(unit_of(f), set())
        with open(os.path.join(TOP, f), errors="replace") as src:
            for name in INCLUDE.findall(src.read()):
                for p in home.get(os.path.basename(name), []):
                    if p.startswith(folder + "/") and unit_of(p) != unit_of(f):
                        reach.add(unit_of(p))
    # Tarjan's strongly connected components, iteratively: each component of more than one
    # unit is a loop.
    index, low, stack, on_stack, loops = {}, {}, [], set(), []
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            v, children = work[-1]
            for w in children:
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    component = []
                    while True:
                        w = stack.pop()
                        on_stack.discard(w)
                        component.append(w)
                        if w == v:
                            break
                    if len(component) > 1:
                        loops.append("include loop: " + " -> ".join(sorted(component)))
    return loops


if __name__ == "__main__":
    sys.exit(main())
