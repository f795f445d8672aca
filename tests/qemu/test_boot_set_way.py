"""The data cache walk by set/way that clean_caches_mmu_off and the end of the copy phase use,
built for the target and run bare on raspi3b at EL1 with every set/way operation trapped to
EL2 and recorded: each must be the operation asked for, and together they must be every line
of every data or unified cache level up to the level of coherency, once, in order (QEMU does
no cache maintenance itself, so only the trap shows the walk).  The walk runs once on the
processor's cache geometry and once on a made-up one with set counts that are no multiple of
eight, reported through the trapped identification registers."""
import os
import sys

import bare_program

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    image = bare_program.build(os.path.join(sys.argv[1], "set-way-check"), "set_way",
                               [os.path.join(HERE, "set_way", f) for f in ("start.S", "check.cc")],
                               [bare_program.ARCH])
    lines = bare_program.run(image, "set/way walk", "set/way walk: ", "passed")
    print("PASS set/way walk on the target: %s" % "; ".join(lines[:4]))
