"""The runtime's memcpy, memmove and memset built for the target and run bare on raspi3b: the
AArch64 block loops are only reached there.  The check program compares them with byte loops
over every alignment, the lengths at the edge of every path and overlaps in both directions."""
import os
import sys

import bare_program

HERE = os.path.dirname(os.path.abspath(__file__))
RUNTIME = os.path.join(bare_program.TOP, "server", "runtime")

if __name__ == "__main__":
    src = os.path.join(HERE, "copy_routines")
    image = bare_program.build(os.path.join(sys.argv[1], "copy-check"), "copy_routines",
                               [os.path.join(src, "start.S"), os.path.join(src, "copy_check.cc"),
                                os.path.join(bare_program.ARCH, "block_copy_simd.S"),
                                os.path.join(RUNTIME, "rt_string.cc")],
                               [RUNTIME, bare_program.ARCH])
    lines = bare_program.run(image, "copy routines", "copy routines: ", " 0 faults", timeout=300)
    print("PASS copy routines on the target: %s" % lines[-1])
