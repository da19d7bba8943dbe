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
#
# For scripts/race_test.sh alone: QV_RACE_CORE_TESTS ("program:test ...",
# programs by path) replaces the core's tests and then nothing is built and
# the shell's tests are not run; QV_RACE_ATTEMPTS sets the runs a test is
# given when ThreadSanitizer's runtime crashes (15).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-tsan}
jobs=${QV_JOBS:-$(nproc)}
attempts=${QV_RACE_ATTEMPTS:-15}
stand_ins=${QV_RACE_CORE_TESTS:-}

if [[ -z "$stand_ins" ]]; then
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BUILD_TESTS=ON \
    -DQV_BUILD_BENCH=OFF >"$dir/race-configure.log" 2>&1 || { cat "$dir/race-configure.log"; exit 1; }
  ninja -C "$dir" -j "$jobs" shell_test probe_test >"$dir/race-build.log" 2>&1 ||
    { tail -n 60 "$dir/race-build.log"; exit 1; }
fi

# halt_on_error: the first report fails the test that caused it. The core's
# tests start programs: die_after_fork=0 lets a test's own shell command run
# (its child only executes a program), and tsan.supp names what
# ThreadSanitizer cannot follow in how children are started.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"

# Whose crash a run's output shows, with the frame it names: "runtime" when
# ThreadSanitizer's own code failed (a CHECK of its own, or a fatal signal
# whose top frames are all the runtime's internals up to the first frame
# outside it), "code" for any other fatal signal (its top frame in the tested
# code or a library it called, or in one of the runtime's entry points for
# the code's memory accesses, __tsan_read8 and the like, which fault on the
# code's wild pointer; or no frames at all) and any other error the runtime
# ends the run for (a stack overflow, an allocation too large), "none" when
# there is none.
crash_of() {
  awk '
    function decide(v, f) { if (verdict != "code") { verdict = v; frame = f } }
    /ThreadSanitizer: CHECK failed:/ { decide("runtime", "a CHECK of its own"); next }
    /ERROR: ThreadSanitizer: (SEGV|BUS|FPE|ILL|ABRT|TRAP) / { open_ = 1; frames = 0; done = 0; next }
    /ERROR: ThreadSanitizer: / { decide("code", $3 " " $4); next }  # stack-overflow, allocation...
    open_ && /^ *#[0-9]+ / {
      name = $2
      sub(/[(].*/, "", name)
      if (frames++ == 0) top = name
      if (!done && $0 !~ /[(]libtsan[.]so/) {
        done = 1
        decide(frames == 1 ? "code" : "runtime", top)
      } else if (!done && name ~ /^__tsan_(read|write|unaligned|vptr|mem|atomic|func_|acquire|release|external)/) {
        done = 1
        decide("code", name)
      }
      next
    }
    open_ && frames == 0 && !/ThreadSanitizer/ { next }  # the access, a hint
    open_ {
      if (frames == 0) decide("code", "no frames")
      else if (!done) decide("runtime", top)
      open_ = 0
    }
    END {
      if (open_ && frames == 0) decide("code", "no frames")
      else if (open_ && !done) decide("runtime", top)
      print (verdict == "" ? "none" : verdict), frame
    }'
}

# The core's tests, one by one. A child started by run.cpp shares the
# process's memory until it executes its program (clone with CLONE_VM), and
# ThreadSanitizer's own runtime crashes on that (a SEGV in its thread
# registry or a failed CHECK inside it, with no report): 7 of 12 runs of
# each test crashed so on an 8-core machine at a load of 5. Such a run, and
# only such a run, is taken again. A race report, a failed expectation or a
# crash of the code fails the test at once. A test whose every run of
# $attempts crashed in the runtime fails too: it never ran to its end, and at
# that rate 15 such crashes in a row come about once in 3,500 tests, far less
# often than a crash of the code that passes through the runtime's internals
# (an interceptor given a bad pointer), which comes every time.
core_failed=0
core_run=0
retried=0
if [[ -n "$stand_ins" ]]; then
  read -r -a core_tests <<<"$stand_ins"
else
  core_tests=(
    core/probe_test:GitDifferentialTest.ManyThreadsWhileHelpersAreHeldKilledAndStopped
    core/probe_test:GitDifferentialTest.ARequestThatEndsTheHelperCostsItsOwnRepositoryOnly
  )
fi
cd "$dir" || exit 1
for entry in "${core_tests[@]}"; do
  program=${entry%%:*}
  name=${entry#*:}
  for ((attempt = 1; attempt <= attempts; attempt++)); do
    output=$(timeout 600 "$program" --gtest_filter="$name" 2>&1)
    code=$?
    if ((code == 0)); then
      echo "core: $name passed"
      core_run=$((core_run + 1))
      break
    fi
    crash="none -"
    grep -qE 'WARNING: ThreadSanitizer|Failure|FAILED' <<<"$output" || crash=$(crash_of <<<"$output")
    whose=${crash%% *}
    frame=${crash#* }
    if [[ $whose != runtime ]]; then
      echo "$output"
      [[ $whose == code ]] && echo "core: $name crashed in the tested code (top frame: $frame)"
      echo "core: $name failed"
      core_run=$((core_run + 1))
      core_failed=$((core_failed + 1))
      break
    fi
    retried=$((retried + 1))
    if ((attempt == attempts)); then
      echo "$output"
      echo "core: $name failed: ThreadSanitizer's runtime crashed in each of its $attempts runs (last in $frame), so it never ran to its end"
      core_run=$((core_run + 1))
      core_failed=$((core_failed + 1))
    else
      echo "core: $name: ThreadSanitizer's runtime crashed (in $frame), not the test; run again"
    fi
  done
done
((retried > 0)) && echo "core: $retried runs were taken again after ThreadSanitizer's runtime crashed"

if [[ -n "$stand_ins" ]]; then
  echo
  echo "$(((core_run - core_failed) * 100 / core_run))% tests passed, $core_failed tests failed out of $core_run"
  ((core_failed == 0))
  exit
fi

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
