#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, each from the seeds that make-corpus.sh made and
# the corpus earlier runs grew.  A crash, sanitizer report, broken invariant, time-out (one
# input running longer than 10 s) or memory blow-up stops that target with its input saved
# under FUZZ_BUILD/findings/; the script then fails.
#
# With runs=N in place of SECONDS, each target runs N inputs with a fixed random seed from the
# seeds alone (a fresh corpus), so that the result is the same on every machine.
# usage: run-fuzzers.sh FUZZ_BUILD SECONDS|runs=N [TARGET...]
set -uo pipefail
build=$1 budget=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(boot_image elf dt cmdline manifest image cert_table lz4)

# The longest input each target is given.
declare -A max_len=([boot_image]=262144 [elf]=131072 [dt]=65536 [cmdline]=4096
                    [manifest]=8192 [image]=131072 [cert_table]=16384 [lz4]=65536)

mkdir -p "$build/findings"
failed=()
for t in "${targets[@]}"; do
  if [[ $budget == runs=* ]]; then
    limit=(-runs="${budget#runs=}" -seed=1)
    what="fixed seed"
    corpus=$build/corpus-smoke/$t
    rm -rf "$corpus"
  else
    limit=(-max_total_time="$budget")
    what="$budget s"
    corpus=$build/corpus/$t
  fi
  mkdir -p "$corpus"
  log=$build/findings/$t.log
  "$build/${t}_fuzz" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$t]}" -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" "$corpus" "$build/seeds/$t" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "fuzz $t: ${runs:-?} runs ($what), no finding"
  else
    echo "fuzz $t: FINDING (status $status); see $log"
    grep -m1 -A12 -E 'ERROR:|runtime error|invariant broken|deadly signal|timeout|out-of-memory' \
      "$log" || tail -20 "$log"
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: findings in ${failed[*]}"; exit 1; }
