"""The copy phase's MMU and cache sequence (mmu.S) against the architecture's rules, at EL3, at
EL2 and at EL1, on raspi3b (QEMU enters an ELF at EL3).  QEMU models no caches and no barriers,
so no boot can show a missing invalidate; two records can:

- the monitors' traps: EL1 runs below an EL2 monitor that traps (HCR_EL2 TVM, TRVM, TTLB, TPU,
  TPCP, TSW; CPTR_EL2.TCPAC) every access of the EL1 translation controls and of CPACR_EL1,
  every TLB maintenance and every cache maintenance by address or by set/way; EL2 runs below an
  EL3 monitor that traps (CPTR_EL3.TCPAC) the accesses of CPTR_EL2 and CPACR_EL1.  Nothing
  traps EL2's SCTLR, TCR, MAIR and TTBR0, its TLB or its cache maintenance, anything at EL3, or
  a barrier (DSB, ISB) at any level;
- the instructions the processor executed: QEMU logs each system instruction of the loader's
  code (one instruction a block, -d cpu with the registers before it), read with the object
  code's disassembly, so barriers and the untrappable levels are seen too.

The trap record must be the trappable part of the executed sequence (the processor saw what the
log says), and the executed sequence of each call at ELn must be, in the Arm ARM's rules for
enabling and disabling the MMU and caches (steps of one list may interleave, each in its order
and all before the SCTLR write they serve):

  mmu_enable (MMU off)                      mmu_disable (MMU on)
  DSB (the tables' stores complete)         DSB (the stores complete)
  TLBI of all of ELn's entries, DSB, ISB    SCTLR_ELn with M and C clear, ISB
  IC IALLU, DSB, ISB                        DC CISW of every line of every data or unified
  DC IVAC (or CIVAC) of every line of the     level up to the level of coherency, DSB
    loader's data, DSB                      IC IALLU, DSB, ISB
  MAIR, TCR, TTBR0, FP/SIMD control of      TLBI of all of ELn's entries, DSB, ISB
    ELn as asked for, ISB                   MAIR, TCR, TTBR0, FP/SIMD control as found, ISB
  SCTLR_ELn as asked for, last, ISB         SCTLR_ELn as found, last, ISB

and no access of another level's registers or TLB (the DSBs that complete maintenance are
for loads and stores, not ST or LD only).  Beyond the paths
one run takes, the loader's whole object code (build/target/bootstrap.elf) is read on every
path after each system register write and maintenance instruction for the barriers it needs.
"""
import os
import re
import subprocess
import sys

import bare_program
from qemu_harness import Boot, Failure, raspi3b, run_tests

HERE = os.path.dirname(os.path.abspath(__file__))
# The loader's files the routines are made of (linked as loader-*.o, in a range of their own):
# a file the routines come to call goes here too.
LOADER_SOURCES = ["mmu.S", "cache.S"]
SYSTEM = {"msr", "mrs", "tlbi", "dc", "ic", "dsb", "isb", "dmb", "sys", "sysl", "at"}

# Registers a routine at ELn may touch: its own level's translation controls and FP/SIMD trap
# control (CPACR_EL1 at EL1, CPTR_EL2 at EL2, CPTR_EL3 at EL3), HCR_EL2 at EL2 (E2H decides the
# layouts), and the registers that describe the processor and its caches.
SHARED = {"currentel", "ctr_el0", "clidr_el1", "ccsidr_el1", "csselr_el1", "id_aa64mmfr0_el1"}


def controls(el):
    fp = {1: "cpacr_el1", 2: "cptr_el2", 3: "cptr_el3"}[el]
    return {"sctlr": "sctlr_el%d" % el, "tcr": "tcr_el%d" % el, "mair": "mair_el%d" % el,
            "ttbr0": "ttbr0_el%d" % el, "fp": fp}


def own_registers(el):
    return set(controls(el).values()) | SHARED | ({"hcr_el2"} if el == 2 else set())


# TLB maintenance of the translation regime of each level (the Arm ARM's A64 TLB maintenance instructions): the operations on it,
# and those that invalidate all of its entries.
TLBI_OF = {1: re.compile(r"^(vmalle1|vae1|vale1|aside1|vaae1|vaale1)(is|os)?$"),
           2: re.compile(r"^(alle2|vae2|vale2)(is|os)?$"),
           3: re.compile(r"^(alle3|vae3|vale3)(is|os)?$")}
TLBI_ALL = {1: re.compile(r"^vmalle1(is|os)?$"), 2: re.compile(r"^alle2(is|os)?$"),
            3: re.compile(r"^alle3(is|os)?$")}

# Encodings (op0, op1, CRn, CRm, op2) of what the monitors trap (the Arm ARM's A64 system instruction and register encodings), as a
# trapped instruction's ISS gives them.
TRAPPED = {
    (3, 0, 1, 0, 0): "sctlr_el1", (3, 0, 1, 0, 2): "cpacr_el1", (3, 0, 2, 0, 0): "ttbr0_el1",
    (3, 0, 2, 0, 1): "ttbr1_el1", (3, 0, 2, 0, 2): "tcr_el1", (3, 0, 10, 2, 0): "mair_el1",
    (3, 0, 10, 3, 0): "amair_el1", (3, 0, 13, 0, 1): "contextidr_el1",
    (3, 4, 1, 1, 2): "cptr_el2",
    (1, 0, 8, 7, 0): "vmalle1", (1, 0, 8, 3, 0): "vmalle1is", (1, 0, 8, 7, 1): "vae1",
    (1, 0, 8, 3, 1): "vae1is", (1, 0, 8, 7, 5): "vale1", (1, 0, 8, 3, 5): "vale1is",
    (1, 0, 7, 5, 0): "iallu", (1, 0, 7, 1, 0): "ialluis", (1, 3, 7, 5, 1): "ivau",
    (1, 0, 7, 6, 1): "ivac", (1, 0, 7, 6, 2): "isw", (1, 0, 7, 10, 2): "csw",
    (1, 0, 7, 14, 2): "cisw", (1, 3, 7, 10, 1): "cvac", (1, 3, 7, 11, 1): "cvau",
    (1, 3, 7, 14, 1): "civac",
}
# What each monitor traps of the level below it.
TRAPPABLE = {2: set(TRAPPED.values()) - {"cptr_el2"}, 3: {"cptr_el2", "cpacr_el1"}}

SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12


def build(build_dir):
    out = os.path.join(build_dir, "mmu-sequence-check")
    os.makedirs(out, exist_ok=True)
    objects = []
    for s in LOADER_SOURCES:
        o = os.path.join(out, "loader-" + os.path.splitext(s)[0] + ".o")
        subprocess.run(["aarch64-linux-gnu-g++"] + bare_program.FLAGS
                       + ["-I", bare_program.ARCH, "-c", os.path.join(bare_program.ARCH, s),
                          "-o", o], check=True, timeout=120)
        objects.append(o)
    image = bare_program.build(out, "mmu_sequence",
                               [os.path.join(HERE, "mmu_sequence", f) for f in ("start.S", "check.cc")]
                               + [os.path.join(bare_program.ARCH, f)
                                  for f in ("identity_map.cc", "vectors.S")] + objects,
                               [bare_program.ARCH])
    return image[:-4] + ".elf"


def objdump(elf, section=None):
    """The instructions of elf (or of one section): (address, routine, mnemonic, operands,
    branch target or None) in address order."""
    text = subprocess.run(["aarch64-linux-gnu-objdump", "-d", elf]
                          + (["-j", section] if section else []), check=True,
                          capture_output=True, text=True, timeout=120).stdout
    out, routine = [], None
    for m in re.finditer(r"^(?:([0-9a-f]+) <([^>]+)>:|[ \t]*([0-9a-f]+):[ \t]+[0-9a-f]{8}[ \t]+(\S+)"
                         r"[ \t]*([^\n]*))", text, re.M):
        if m.group(2):
            routine = m.group(2)
            continue
        ops = m.group(5).split("//")[0].strip()
        target = re.search(r"\b([0-9a-f]+) <", ops)
        out.append((int(m.group(3), 16), routine, m.group(4), ops,
                    int(target.group(1), 16) if target else None))
    return out


def disassemble(elf):
    """{address: (mnemonic, operands)} of the loader's code, and the symbols."""
    code = {a: (m, ops) for a, _, m, ops, _ in objdump(elf, ".loader")}
    symbols = {}
    for line in subprocess.run(["aarch64-linux-gnu-nm", elf], check=True, capture_output=True,
                               text=True, timeout=60).stdout.splitlines():
        value, _, name = line.split()
        symbols[name] = int(value, 16)
    return code, symbols


def parse_trace(log, code, entries):
    """The calls of the routines in order: (name, el, events), each event a dict of the
    instruction (kind, name, reg: its general register operand, value: that register's value
    before it) and pc."""
    calls = []
    for block in re.finditer(r"PC=([0-9a-f]{16})((?:[^P]|P(?!STATE))*)PSTATE=[0-9a-f]+ [^\n]*EL(\d)", log):
        pc = int(block.group(1), 16)
        regs = {"x%d" % int(n): int(v, 16)
                for n, v in re.findall(r"X(\d\d)=([0-9a-f]{16})", block.group(2))}
        regs["xzr"] = 0
        if pc in entries:
            calls.append((entries[pc], int(block.group(3)), []))
        mnemonic, operands = code[pc]
        if mnemonic not in SYSTEM:
            continue
        ops = [o.strip() for o in operands.split(",")] if operands else []
        e = {"pc": pc, "kind": mnemonic, "name": "", "reg": None}
        if mnemonic == "msr":
            e["name"], e["reg"] = ops[0], ops[1]
        elif mnemonic == "mrs":
            e["name"] = ops[1]
        elif ops:
            e["name"] = ops[0]
            e["reg"] = ops[1] if len(ops) > 1 else None
        e["value"] = regs.get(e["reg"]) if e["reg"] else None
        calls[-1][2].append(e)
    return calls


def line_set(clidr, ccsidr):
    """Every set/way operand of every data or unified level up to the level of coherency (the Arm
    ARM's set/way operand of DC CISW: way in the top bits, set above the line offset, level in
    bits 3-1)."""
    want = set()
    for level in range((clidr >> 24) & 7):
        if (clidr >> (3 * level)) & 7 < 2:
            continue
        c = ccsidr[level]
        line = (c & 7) + 4
        ways, sets = ((c >> 3) & 0x3ff) + 1, ((c >> 13) & 0x7fff) + 1
        a = (ways - 1).bit_length()
        for way in range(ways):
            for s in range(sets):
                want.add((way << (32 - a) if a else 0) | s << line | level << 1)
    return want


def check_call(name, el, events, state, data, lines):
    """The faults of one call against the rules; [] when it meets them."""
    faults = []
    ctl = controls(el)

    def at(i):
        return "%s at EL%d" % (name, el) + (", %#x" % events[i]["pc"] if i is not None else "")

    def find(pred, after=-1, before=None):
        end = len(events) if before is None else before
        for i in range(after + 1, end):
            if pred(events[i]):
                return i
        return None

    def is_(kind, name_re=None):
        if kind == "dsb!":  # completes maintenance: a DSB for loads and stores (not ST, LD)
            return lambda e: e["kind"] == "dsb" and not re.search(r"(st|ld)$", e["name"])
        return lambda e: e["kind"] == kind and (name_re is None or re.match(name_re, e["name"]))

    def writes(reg):
        return [i for i, e in enumerate(events) if e["kind"] == "msr" and e["name"] == reg]

    # Every level: only the level's own registers and its own TLB.
    for i, e in enumerate(events):
        if e["kind"] in ("msr", "mrs") and e["name"] not in own_registers(el):
            faults.append("%s: %s %s, not a register of EL%d" % (at(i), e["kind"], e["name"], el))
        if e["kind"] == "tlbi" and not TLBI_OF[el].match(e["name"]):
            faults.append("%s: tlbi %s, not EL%d's TLB" % (at(i), e["name"], el))
    if name == "mmu_read_state":
        read = {e["name"] for e in events if e["kind"] == "mrs"}
        faults += ["%s: %s not read" % (at(None), r) for r in ctl.values() if r not in read]
        return faults

    want = state["want" if name == "mmu_enable" else "saved"][el]
    sctlr_writes = writes(ctl["sctlr"])
    if not sctlr_writes:
        return faults + ["%s: no write of %s" % (at(None), ctl["sctlr"])]
    last = sctlr_writes[-1]

    def then_barriers(first, kinds, before, what):
        """first, then each barrier of kinds in order, all before index before."""
        i = first
        for k in kinds:
            i = find(is_(k), i, before)
            if i is None:
                faults.append("%s: %s not followed by %s before the %s write"
                              % (at(first), what, " then ".join(k.strip("!") for k in kinds),
                                 ctl["sctlr"]))
                return

    if name == "clean_caches_mmu_off":
        # The firmware exit's clean (cache.S): every line of every data or unified level up to
        # the level of coherency cleaned by set/way (DC CSW: cleaned, not dropped) and the clean
        # completed by a DSB; then the instruction caches invalidated (IC IALLU), completed by a
        # DSB and an ISB; then MMU and both caches off (SCTLR M, C and I clear), an ISB after.
        sw = [i for i, e in enumerate(events) if e["kind"] == "dc"]
        if not sw:
            return faults + ["%s: no data cache clean" % at(None)]
        wrong = [i for i in sw if events[i]["name"] != "csw"]
        if wrong:
            faults.append("%s: dc %s, not clean by set/way (csw)" % (at(wrong[0]), events[wrong[0]]["name"]))
        got = {events[i]["value"] for i in sw}
        if got != lines:
            faults.append("%s: set/way operands: %d lines missing, %d not lines"
                          % (at(None), len(lines - got), len(got - lines)))
        if sw[-1] > last or events[last]["value"] & (SCTLR_M | SCTLR_C | SCTLR_I):
            faults.append("%s: the %s write is not after the clean with M, C and I clear" % (at(last), ctl["sctlr"]))
        ic = find(is_("ic", r"^iallu$"), sw[-1], last)
        if ic is None:
            faults.append("%s: no instruction cache invalidate after the clean" % at(None))
        else:
            if find(is_("dsb!"), sw[-1], ic) is None:
                faults.append("%s: the clean not completed by a DSB before the instruction cache "
                              "invalidate" % at(ic))
            then_barriers(ic, ["dsb!", "isb"], last, "the instruction cache invalidate")
        if find(is_("isb"), last) is None:
            faults.append("%s: no ISB after the %s write" % (at(last), ctl["sctlr"]))
        return faults

    # The controls end as asked (enable) or as found (disable), SCTLR last, each other control
    # made effective by an ISB before the SCTLR write, and that write by an ISB after it.
    for key, reg in ctl.items():
        w = writes(reg)
        if not w:
            faults.append("%s: %s not written" % (at(None), reg))
        elif events[w[-1]]["value"] != state["want" if name == "mmu_enable" else "saved"][el][key]:
            faults.append("%s: %s ends %#x, not %#x" % (at(w[-1]), reg, events[w[-1]]["value"],
                                                        want[key]))
        elif key != "sctlr":
            if w[-1] > last:
                faults.append("%s: %s written after %s" % (at(w[-1]), reg, ctl["sctlr"]))
            elif find(is_("isb"), w[-1], last) is None:
                faults.append("%s: no ISB between the %s and the %s writes"
                              % (at(last), reg, ctl["sctlr"]))
    if find(is_("isb"), last) is None:
        faults.append("%s: no ISB after the %s write" % (at(last), ctl["sctlr"]))

    tlbi = find(lambda e: e["kind"] == "tlbi" and TLBI_ALL[el].match(e["name"]), -1, last)
    if name == "mmu_enable":
        # Before the MMU goes on: the table writes complete (DSB), the regime's TLB
        # invalidated and that completed (DSB, ISB); the instruction caches invalidated and
        # that completed (DSB, ISB); every line of the loader's data, written with the caches
        # off, invalidated (DC IVAC or CIVAC) and that completed (DSB).
        if tlbi is None:
            faults.append("%s: no invalidate of all EL%d TLB entries before the %s write"
                          % (at(last), el, ctl["sctlr"]))
        else:
            if find(is_("dsb"), -1, tlbi) is None:
                faults.append("%s: no DSB before the TLB invalidate" % at(tlbi))
            then_barriers(tlbi, ["dsb!", "isb"], last, "the TLB invalidate")
        ic = find(is_("ic", r"^iallu(is)?$"), -1, last)
        if ic is None:
            faults.append("%s: no instruction cache invalidate before the %s write"
                          % (at(last), ctl["sctlr"]))
        else:
            then_barriers(ic, ["dsb!", "isb"], last, "the instruction cache invalidate")
        dc = [i for i in range(last) if events[i]["kind"] == "dc"
              and events[i]["name"] in ("ivac", "civac")]
        covered = set()
        for i in dc:
            covered.add(events[i]["value"] & ~(data["line"] - 1))
        missing = [a for a in range(data["start"], data["end"], data["line"]) if a not in covered]
        # An invalidate without clean of a line the loader does not own drops what its owner
        # (the previous stage, the image behind the loader) left dirty there.
        foreign = sorted(a for a in covered
                         if a + data["line"] <= data["start"] or a >= data["end"])
        if foreign:
            faults.append("%s: %d lines outside the loader's data [%#x, %#x) invalidated "
                          "(first %#x)" % (at(None), len(foreign), data["start"], data["end"],
                                           foreign[0]))
        whole = [i for i in range(last) if events[i]["kind"] == "dc" and events[i]["name"] == "cisw"]
        if whole and {events[i]["value"] for i in whole} == lines:
            dc, missing = whole, []  # every line of every level cleaned and invalidated instead
        if missing:
            faults.append("%s: %d of the data lines [%#x, %#x) not invalidated before the %s "
                          "write (first %#x)" % (at(None), len(missing), data["start"],
                                                 data["end"], ctl["sctlr"], missing[0]))
        elif find(is_("dsb!"), dc[-1], last) is None:
            faults.append("%s: the data invalidate not completed by a DSB before the %s write"
                          % (at(dc[-1]), ctl["sctlr"]))
        if any(e["kind"] == "dc" and e["name"] == "isw" for e in events):
            faults.append("%s: invalidate by set/way, which drops lines a previous stage left "
                          "dirty" % at(None))
        return faults

    # mmu_disable: stores complete (DSB), MMU and data cache off (SCTLR M and C clear, ISB)
    # before any line is touched; then every line of every data or unified level up to the
    # level of coherency cleaned and invalidated by set/way (DC CISW), completed by a DSB; the
    # instruction caches and the regime's TLB invalidated and completed (DSB, ISB) before the
    # registers are given back.
    off = sctlr_writes[0]
    if events[off]["value"] & (SCTLR_M | SCTLR_C):
        faults.append("%s: the first %s write leaves M or C set (%#x)"
                      % (at(off), ctl["sctlr"], events[off]["value"]))
    sw = [i for i, e in enumerate(events) if e["kind"] == "dc"]
    if not sw:
        return faults + ["%s: no data cache maintenance" % at(None)]
    if sw[0] < off or find(is_("isb"), off, sw[0]) is None:
        faults.append("%s: data cache maintenance before the caches are off (write, ISB)"
                      % at(sw[0]))
    if find(is_("dsb"), -1, sw[0]) is None:
        faults.append("%s: no DSB before the data cache maintenance" % at(sw[0]))
    wrong = [i for i in sw if events[i]["name"] != "cisw"]
    if wrong:
        faults.append("%s: dc %s, not clean and invalidate by set/way (cisw)"
                      % (at(wrong[0]), events[wrong[0]]["name"]))
    got = {events[i]["value"] for i in sw}
    if got != lines:
        faults.append("%s: set/way operands: %d lines missing, %d not lines"
                      % (at(None), len(lines - got), len(got - lines)))
    if find(is_("dsb!"), sw[-1], last) is None:
        faults.append("%s: the set/way maintenance not completed by a DSB" % at(sw[-1]))
    ic = find(is_("ic", r"^iallu(is)?$"), off, last)
    if ic is None:
        faults.append("%s: no instruction cache invalidate" % at(None))
    else:
        then_barriers(ic, ["dsb!", "isb"], last, "the instruction cache invalidate")
    tlbi = find(lambda e: e["kind"] == "tlbi" and TLBI_ALL[el].match(e["name"]), off, last)
    if tlbi is None:
        faults.append("%s: no invalidate of all EL%d TLB entries" % (at(None), el))
    else:
        then_barriers(tlbi, ["dsb!", "isb"], last, "the TLB invalidate")
    return faults


def trap_faults(records, calls, code_range):
    """The monitors' records of the loader's instructions must be the trappable part of the
    executed sequence, instruction for instruction, with the values written."""
    faults = []
    for monitor in (2, 3):
        got = [r for r in records if r["level"] == monitor and code_range[0] <= r["elr"] < code_range[1]]
        want = [e for _, el, events in calls if el == monitor - 1 for e in events
                if e["kind"] in ("msr", "mrs", "tlbi", "dc", "ic")
                and e["name"] in TRAPPABLE[monitor]]
        for r in got:
            iss = r["esr"] & 0x1ffffff
            key = ((iss >> 20) & 3, (iss >> 14) & 7, (iss >> 10) & 15, (iss >> 1) & 15,
                   (iss >> 17) & 7)
            r["name"] = TRAPPED.get(key) if r["esr"] >> 26 == 0x18 else None
            if r["name"] is None or r["value"] == (1 << 64) - 1:
                faults.append("EL%d monitor: a trap it does not know, ESR %#x at %#x"
                              % (monitor, r["esr"], r["elr"]))
        for i, (r, e) in enumerate(zip(got, want)):
            if r["elr"] != e["pc"] or r["name"] != e["name"] or (
                    e["kind"] != "mrs" and e["value"] is not None and r["value"] != e["value"]):
                faults.append("EL%d monitor: trap %d is %s %#x at %#x, the processor executed "
                              "%s %s at %#x" % (monitor, i, r["name"], r["value"], r["elr"],
                                                e["kind"], e["name"], e["pc"]))
                break
        if len(got) != len(want):
            faults.append("EL%d monitor: %d traps, %d trappable instructions executed"
                          % (monitor, len(got), len(want)))
    return faults


class Without_traps:
    """The boot as a failure shows it: its output without the trap records."""
    def __init__(self, boot):
        self.name, self.boot = boot.name, boot

    def kill(self):
        self.boot.kill()

    def text(self):
        return re.sub(r"^trap .*\n", "", self.boot.text(), flags=re.M)


def copy_phase_sequence_at_el3_el2_el1():
    elf = build(sys.argv[1])
    code, symbols = disassemble(elf)
    entries = {symbols[n]: n for n in ("mmu_read_state", "mmu_enable", "mmu_disable", "clean_caches_mmu_off")}
    watched = sorted({a for a, (m, _) in code.items() if m in SYSTEM} | set(entries))
    log_path = os.path.join(os.path.dirname(elf), "trace.log")  # kept for a look after a failure
    if True:
        b = Boot(raspi3b(elf, extra=["-singlestep", "-d", "cpu,nochain", "-D", log_path,
                                     "-dfilter", ",".join("%#x+4" % a for a in watched)]),
                 "copy phase sequence check", timeout=120)
        status = b.wait_exit()
        with open(log_path) as f:
            log = f.read()
    text = b.text()
    done = re.search(r"mmu sequence check: (\d+) faults", text)
    if status != 0 or not done:
        raise Failure(Without_traps(b), "the check program did not finish")
    faults = re.findall(r"^fault at .*$", text, re.M)

    state = {"saved": {}, "want": {}}
    for kind, el, *values in re.findall(r"^(saved|want) EL(\d): sctlr (\S+) tcr (\S+) mair (\S+) "
                                        r"ttbr0 (\S+) fp (\S+)", text, re.M):
        state[kind][int(el)] = dict(zip(("sctlr", "tcr", "mair", "ttbr0", "fp"),
                                        (int(v, 16) for v in values)))
    ctr, clidr = (int(v, 16) for v in re.search(r"^ctr (\S+) clidr (\S+)", text, re.M).groups())
    ccsidr = {int(l): int(v, 16) for l, v in re.findall(r"^ccsidr (\d) (\S+)", text, re.M)}
    data = {"start": symbols["__data_start"], "end": symbols["__loader_end"],
            "line": 4 << ((ctr >> 16) & 0xf)}  # CTR_EL0.DminLine: log2 of words
    lines = line_set(clidr, ccsidr)
    records = [dict(zip(("level", "esr", "value", "elr"), (int(v, 0) for v in r)))
               for r in re.findall(r"^trap (\d) (\S+) (\S+) (\S+)", text, re.M)]

    calls = parse_trace(log, code, entries)
    seen = [(n, el) for n, el, _ in calls]
    expected = [(n, el) for el in (3, 2, 1)
                for n in ("mmu_read_state", "mmu_enable", "mmu_read_state", "mmu_disable",
                          "mmu_read_state", "mmu_enable", "clean_caches_mmu_off", "mmu_read_state",
                          "mmu_disable")]
    if seen != expected:
        faults.append("calls seen %s, not %s" % (seen, expected))
    for n, el, events in calls:
        faults += check_call(n, el, events, state, data, lines)
    faults += trap_faults(records, calls, (symbols["__loader_code_start"],
                                           symbols["__loader_code_end"]))
    if faults:
        raise Failure(Without_traps(b), "the copy phase's sequence breaks the rules:\n  " + "\n  ".join(faults))
    kinds = sorted({r["name"] for r in records if r.get("name")})
    print("copy phase sequence: %d set/way lines a walk, %d traps of %s"
          % (len(lines), len(records), ", ".join(kinds)))


# The loader's whole object code, every path: what each system register write or maintenance
# instruction needs after it before the code leaves (ret, br, blr, bl) or goes on (the Arm
# ARM's synchronization requirements for System registers, its TLB maintenance requirements
# and its rules for the completion of cache maintenance): a write of a register that controls
# translation, caches, traps or vectors takes effect at the next context synchronization (ISB or ERET); a write of MAIR, TCR
# or TTBR must be synchronized before a write of SCTLR (which may turn translation on with
# them); a CSSELR write before CCSIDR is read; TLB maintenance and instruction cache
# maintenance are completed by a DSB and then made visible to the instruction stream by an ISB;
# data cache maintenance is completed by a DSB.
CONTEXT = re.compile(r"^(sctlr|tcr|mair|ttbr0|ttbr1|vbar|cpacr|cptr|hcr|scr|csselr)_el[0-3]$")
TRANSLATION = re.compile(r"^(tcr|mair|ttbr0|ttbr1)_el[1-3]$")
LEAVE = {"ret", "br", "blr", "bl"}
# Routines whose callers complete what they start (the host tests check the callers' order).
CALLER_COMPLETES = {"cache_clean_line": "the mailbox: DSB, clean, DSB, write",
                    "cache_invalidate_line": "the mailbox: invalidate after the answer, DSB"}
BRANCH = re.compile(r"^(b|b\.\w+|cbz|cbnz|tbz|tbnz)$")


def barrier_faults(elf):
    """Every path from each such instruction, as objdump reads the loader's code."""
    code, exempt = {}, set()
    for at, routine, mnemonic, ops, target in objdump(elf):
        code[at] = (mnemonic, ops, target)
        if any(n in routine for n in CALLER_COMPLETES):
            exempt.add(at)

    def first_reg(ops):
        return ops.split(",")[0].strip()

    def needs(mnemonic, ops):
        """The barriers an instruction needs, in order, and what must not come before them."""
        if mnemonic == "msr" and CONTEXT.match(first_reg(ops)):
            reg = first_reg(ops)
            if reg.startswith("csselr"):
                return ["isb"], "mrs ccsidr"
            return ["isb"], "msr sctlr" if TRANSLATION.match(reg) else None
        if mnemonic == "tlbi" or (mnemonic == "ic" and not ops.startswith("ivau")):
            return ["dsb!", "isb"], None
        if mnemonic == "ic" or mnemonic == "dc":
            return ["dsb"], None
        return None, None

    def meets(e, kind):
        mnemonic, ops, _ = e
        if kind == "isb":
            return mnemonic in ("isb", "eret")
        if kind == "dsb!":
            return mnemonic == "dsb" and not re.search(r"(st|ld)$", ops)
        return mnemonic == "dsb"

    faults = []
    for at, (mnemonic, ops, _) in sorted(code.items()):
        want, forbidden = needs(mnemonic, ops)
        if not want or at in exempt:
            continue
        seen, todo = set(), [(at + 4, 0)]
        while todo:
            pc, got = todo.pop()
            if (pc, got) in seen or pc not in code:
                continue
            seen.add((pc, got))
            e = code[pc]
            if meets(e, want[got]):
                got += 1
                if got == len(want):
                    continue
            m, o, target = e
            left = m in LEAVE or m == "eret"
            blocked = forbidden and m == forbidden.split()[0] and first_reg(o if m == "msr" else
                                                                           o.split(",")[-1]).startswith(forbidden.split()[1])
            if left or blocked:
                faults.append("%#x %s %s: %s before %s" % (at, mnemonic, ops, "%s %s at %#x" % (m, o, pc),
                                                           " then ".join(w.strip("!") for w in want[got:])))
                break
            if m == "b":
                todo.append((target, got))
                continue
            if BRANCH.match(m) and target is not None:
                todo.append((target, got))
            todo.append((pc + 4, got))
    return faults


def loader_object_code_barriers():
    elf = os.path.join(sys.argv[1], "target", "bootstrap.elf")
    faults = barrier_faults(elf)
    if faults:
        raise Exception("barriers missing in %s:\n  %s" % (elf, "\n  ".join(faults)))


TESTS = [copy_phase_sequence_at_el3_el2_el1, loader_object_code_barriers]

if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
