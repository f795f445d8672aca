"""Writes the example data modules: deterministic bytes of chosen sizes (a whole page, an odd
size) so that module moves, zero padding and digests are all exercised."""
import random
import sys

out = sys.argv[1]
rng = random.Random(20261220)
for name, size in (("data-4k.bin", 4096), ("data-odd.bin", 12345)):
    with open("%s/%s" % (out, name), "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(size)))
with open("%s/hello.txt" % out, "w") as f:
    f.write("Hello from a boot module.\n")
