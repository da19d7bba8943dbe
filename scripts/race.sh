#!/usr/bin/env bash
# Runs the thread-racing tests under ThreadSanitizer: the shell's scan request
# that races the last finished item (3,000 rounds), the two workers and the
# work queues; and the core's git session asked from many threads while its
# helpers are held, killed and stopped, a helper crashing with requests in
# flight, and the scan's git questions side by side (the whole scan over
# hostile repositories runs under AddressSanitizer only: its shell commands
# fork a process of many threads, which ThreadSanitizer cannot follow). A
# data race, a lock taken in two orders or a use after free in those paths
# fails the run even when the counts the tests check come out right.
#
#   bash scripts/race.sh [BUILD_DIR]     (build-tsan by default)
#
# Only those test programs and what they link are built, once with
# -fsanitize=thread (QV_TSAN); the pages are built as for the normal build.
# Ends with CTest's own summary line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-tsan}
jobs=${QV_JOBS:-$(nproc)}

mkdir -p "$dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BUILD_TESTS=ON \
  -DQV_BUILD_BENCH=OFF >"$dir/race-configure.log" 2>&1 || { cat "$dir/race-configure.log"; exit 1; }
ninja -C "$dir" -j "$jobs" shell_test probe_test scan_test >"$dir/race-build.log" 2>&1 ||
  { tail -n 60 "$dir/race-build.log"; exit 1; }

# halt_on_error: the first report fails the test that caused it. The core's
# tests start programs: die_after_fork=0 lets a test's own shell command run
# (its child only executes a program), and tsan.supp names what
# ThreadSanitizer cannot follow in how children are started.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 \
  -R '^((ScanRequestTest|CleanupWorkerTest|FreerWorkerTest|ChannelTest|ThrottleTest)\.|GitDifferentialTest\.(ManyThreadsWhileHelpersAreHeldKilledAndStopped|ARequestThatEndsTheHelperCostsItsOwnRepositoryOnly)$|ScanPassTest\.GitQuestionsRunSideBySideWithinThePoolsBound$)'
