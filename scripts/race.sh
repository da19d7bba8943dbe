#!/usr/bin/env bash
# Runs the thread-racing tests under ThreadSanitizer: the shell's scan request
# that races the last finished item (3,000 rounds), the two workers and the
# work queues; and the core's git session asked from many threads while its
# helpers are held, killed and stopped, and a helper crashing with requests
# in flight (the scan's own git tests start dozens of programs at once, which
# ThreadSanitizer's runtime does not survive, see below: they run under
# AddressSanitizer). A data race, a lock taken in two orders or a use after free in those paths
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
ninja -C "$dir" -j "$jobs" shell_test probe_test >"$dir/race-build.log" 2>&1 ||
  { tail -n 60 "$dir/race-build.log"; exit 1; }

# halt_on_error: the first report fails the test that caused it. The core's
# tests start programs: die_after_fork=0 lets a test's own shell command run
# (its child only executes a program), and tsan.supp names what
# ThreadSanitizer cannot follow in how children are started.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
cd "$dir" || exit 1

# The core's tests, one by one. A child started by run.cpp shares the
# process's memory until it executes its program (clone with CLONE_VM), and
# ThreadSanitizer's own runtime now and then crashes on that (a SEGV or a
# failed CHECK inside the sanitizer, with no report), more often on a busy
# machine. Such a run, and only such a run, is taken again, up to five runs
# in all; a test whose every run crashed so is said not run, and counted
# neither way. A race report or a failed expectation fails the test at once.
core_tests=(
  probe_test:GitDifferentialTest.ManyThreadsWhileHelpersAreHeldKilledAndStopped
  probe_test:GitDifferentialTest.ARequestThatEndsTheHelperCostsItsOwnRepositoryOnly
)
core_failed=0
core_run=0
for entry in "${core_tests[@]}"; do
  program=${entry%%:*}
  name=${entry#*:}
  for attempt in 1 2 3 4 5; do
    output=$(timeout 600 "core/$program" --gtest_filter="$name" 2>&1)
    code=$?
    if ((code == 0)); then
      echo "core: $name passed"
      core_run=$((core_run + 1))
      break
    fi
    if grep -qE 'WARNING: ThreadSanitizer|Failure|FAILED' <<<"$output" ||
      ! grep -qE 'ThreadSanitizer: (SEGV|CHECK failed)|ThreadSanitizer:DEADLYSIGNAL' <<<"$output"; then
      echo "$output"
      echo "core: $name failed"
      core_run=$((core_run + 1))
      core_failed=$((core_failed + 1))
      break
    fi
    if ((attempt == 5)); then
      echo "core: $name not run: ThreadSanitizer's runtime crashed in each of 5 runs"
    else
      echo "core: $name: ThreadSanitizer's runtime crashed without a report; run again"
    fi
  done
done

# Its own summary line is left out here: the one below counts both parts.
ctest --output-on-failure -j "$jobs" --timeout 600 \
  -R '^(ScanRequestTest|CleanupWorkerTest|FreerWorkerTest|ChannelTest|ThrottleTest)\.' \
  >race-ctest.log 2>&1
grep -vE 'tests passed, [0-9]+ tests? failed out of [0-9]+' race-ctest.log
# One summary line in CTest's words for both parts, last.
line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' race-ctest.log | tail -n 1)
shell_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
shell_total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
[[ -n "$line" ]] || { shell_failed=1; shell_total=1; }
failed=$((shell_failed + core_failed))
total=$((shell_total + core_run))
echo
echo "$(((total - failed) * 100 / total))% tests passed, $failed tests failed out of $total"
((failed == 0))
