#!/usr/bin/env bash
# Runs every QEMU test; each decides by what the serial line shows and by QEMU's own exit.
# The test files run side by side (and each runs its boots QEMU_JOBS at a time); their output
# is shown file by file once all are done, and the status fails if any file failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$here/../.." && pwd)/build
cd "$here"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
names=() pids=()
start() {  # start NAME COMMAND...: runs the command in the background, its output kept
  local name=$1; shift
  "$@" >"$logs/$name" 2>&1 &
  names+=("$name") pids+=($!)
}
start test_stub python3 test_stub.py "$build/bootstrap.efi"
for t in test_boot_*.py; do
  [ -e "$t" ] || continue
  start "$t" python3 "$t" "$build"
done
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { failed=1; echo "FAILED: ${names[$i]}" >>"$logs/failed"; }
done
for name in "${names[@]}"; do cat "$logs/$name"; done
[ ! -f "$logs/failed" ] || cat "$logs/failed"
exit $failed
