#!/usr/bin/env bash
# Runs every QEMU test; each decides by what the serial line shows and by QEMU's own exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$here/../.." && pwd)/build
cd "$here"
python3 test_stub.py "$build/bootstrap.efi"
for t in test_boot_*.py; do
  [ -e "$t" ] || continue
  python3 "$t" "$build"
done
