#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 60)
# New inputs go to a scratch corpus; crashes are kept in fuzz/out/ and fail
# the run. Move a fixed crash into fuzz/corpus/<target>/ as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_FUZZ=ON -DAGENT_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_task_request fuzz_config fuzz_targz fuzz_upload \
  fuzz_journal_recovery
mkdir -p fuzz/out
status=0
for t in task_request config targz upload journal_recovery; do
  work="$(mktemp -d)"
  echo "== fuzz_$t for ${secs}s"
  if ! ./build-fuzz/fuzz/fuzz_$t -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 \
       -artifact_prefix="fuzz/out/$t-" -print_final_stats=1 "$work" "fuzz/corpus/$t" \
       >"fuzz/out/$t.log" 2>&1; then
    echo "fuzz_$t FAILED; see fuzz/out/$t.log"
    tail -n 40 "fuzz/out/$t.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "fuzz/out/$t.log" || true
  fi
  rm -rf "$work"
done
exit "$status"
