#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite:
#   1. unit tests (RelWithDebInfo)
#   2. unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. queue, logger and HTTP tests under ThreadSanitizer
#   4. each libFuzzer target for a bounded time
#   5. the Debian package and its contents
#   6. end-to-end against a local libvirt daemon and QEMU that this script
#      starts and stops, with a real Debian guest (scripts/guest-image.sh
#      builds it once and caches it under /var/cache/agent-guest)
# Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
step() { printf '\n==== %s\n' "$*"; }

step "dependencies"
bash scripts/install-deps.sh --test --e2e

step "unit tests"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_E2E=ON
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs" -LE e2e

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=address,undefined
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

step "queue, logger and HTTP tests under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=thread
tsan_targets=()
for f in tests/queue/*_test.cpp tests/logger/*_test.cpp tests/api/*_test.cpp; do
  sub="$(basename "$(dirname "$f")")"
  tsan_targets+=("${sub}_$(basename "$f" .cpp)")
done
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
for t in "${tsan_targets[@]}"; do
  echo "-- $t"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build-tsan/tests/$t" --gtest_brief=1
done

step "fuzzing"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-45}"

step "package"
bash scripts/check-package.sh build-pkg

step "end-to-end against a real libvirt daemon"
guest_start=$SECONDS
AGENT_E2E_GUEST_IMAGE="$(bash scripts/guest-image.sh)"
export AGENT_E2E_GUEST_IMAGE
echo "test guest: $AGENT_E2E_GUEST_IMAGE ($((SECONDS - guest_start)) s)"
# The trap comes first, so a start that fails half-way is cleaned up too.
trap 'bash scripts/libvirt-stop.sh' EXIT
bash scripts/libvirt-start.sh
ctest --test-dir build-test --output-on-failure -L e2e
