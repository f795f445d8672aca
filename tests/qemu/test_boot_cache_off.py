"""The loader's clean_caches_mmu_off built for the target and run bare on raspi3b, at EL2 and at
EL1, each time with the MMU and caches on over an identity map: the check program reports
whether the routine switched that level's MMU and caches off and nothing else, kept x13-x29
and the stack pointer, and left the data written before it readable."""
import os
import sys

import bare_program

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    image = bare_program.build(os.path.join(sys.argv[1], "cache-off-check"), "cache_off",
                               [os.path.join(HERE, "cache_off", f) for f in ("start.S", "cache_check.cc")]
                               + [os.path.join(bare_program.ARCH, "cache.S")], [bare_program.ARCH])
    lines = bare_program.run(image, "clean_caches_mmu_off", "cache-off check: ", "EL2 and EL1, 0 faults",
                             timeout=60)
    print("PASS clean_caches_mmu_off on the target: %s" % lines[-1])
