#!/usr/bin/env bash
# Runs fuzz targets for a fixed time each and keeps what they find.
#   fuzz/run_fuzz.sh <build dir> <seconds> [target ...]   (default: every fuzz_* in the build)
# FUZZ_JOBS targets run at once (default 1); each still gets <seconds>.
# The corpus grows in <build dir>/corpus/<target>; a crash, leak, timeout or
# out-of-memory input is copied to tests/cpp/data/regress/<target>/, where
# regress_test replays it, and the script fails.
set -uo pipefail

build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$build"/fuzz_*; do targets+=("$(basename "$binary" | sed 's/^fuzz_//')"); done
fi

"$build/make_corpus" "$build/corpus" || exit 1
# Fuzzes one target; prints its row and fails when it found something.
fuzz_one() {
  local target=$1
  local corpus=$build/corpus/$target
  local artifacts=$build/artifacts/$target
  local log=$build/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local start status elapsed runs result found
  start=$(date +%s)
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1
  status=$?
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  result=clean
  found=$(find "$artifacts" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
            -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ $status -ne 0 ] || [ -n "$found" ]; then
    result="FAILED (exit $status, log $log)"
    if [ -n "$found" ]; then
      mkdir -p "$root/tests/cpp/data/regress/$target"
      for f in $found; do mv "$f" "$root/tests/cpp/data/regress/$target/"; done
      result="$result; saved to tests/cpp/data/regress/$target/"
    fi
    printf '%-18s %12s %8s  %s\n' "$target" "${runs:-?}" "$elapsed" "$result"
    return 1
  fi
  printf '%-18s %12s %8s  %s\n' "$target" "${runs:-?}" "$elapsed" "$result"
}

failed=0
running=0
printf '%-18s %12s %8s  %s\n' target executions seconds result
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ $running -ge "${FUZZ_JOBS:-1}" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
