#!/usr/bin/env bash
# Tests scripts/race.sh's verdicts on stand-ins for the core's test programs:
# programs built here under ThreadSanitizer that really crash in their own
# code (a write through a null pointer, a null string handed to strlen) or
# really race, and a script whose output is ThreadSanitizer's own runtime
# crashing (a SEGV in its thread registry, a failed CHECK of its own, as
# recorded from the git session's tests) for a given number of runs. A crash
# of the code and a race must fail race.sh at once; the runtime's crash must
# be taken again and pass once a run passes, and fail when every run crashed.
# Exits non-zero when a case fails.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-c++}

cat >"$work/stand_in.cpp" <<'EOF'
// A test program's stand-in: --gtest_filter=<what it does>.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

const char* volatile nowhere = nullptr;
int shared = 0;

__attribute__((noinline)) void write_through_null() { *const_cast<char*>(nowhere) = 1; }

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? std::string(argv[1]).substr(std::strlen("--gtest_filter=")) : "";
  std::printf("[ RUN      ] Stand.In\n");
  std::fflush(stdout);
  if (what == "null-write") {
    std::thread(write_through_null).join();
  } else if (what == "null-strlen") {
    std::printf("%zu\n", std::strlen(nowhere));
  } else if (what == "race") {
    std::thread a([] { ++shared; });
    std::thread b([] { ++shared; });
    a.join();
    b.join();
  }
  std::printf("[       OK ] Stand.In\n");
  return 0;
}
EOF
if ! "$cxx" -g -O1 -fsanitize=thread "$work/stand_in.cpp" -o "$work/stand_in" >"$work/build.log" 2>&1; then
  echo "race_test: skipped: cannot build a ThreadSanitizer program here ($cxx):"
  cat "$work/build.log"
  exit 0
fi
if ! "$work/stand_in" --gtest_filter=pass >/dev/null 2>&1; then
  echo "race_test: skipped: a ThreadSanitizer program does not run on this machine:"
  "$work/stand_in" --gtest_filter=pass 2>&1 | head -n 5
  exit 0
fi

# The runtime's crash as the git session's tests met it, cut short: the
# first runs of a count (in the file beside it) print one, then it passes.
cat >"$work/segv.txt" <<'EOF'
ThreadSanitizer:DEADLYSIGNAL
==30775==ERROR: ThreadSanitizer: SEGV on unknown address 0x600010375710 (pc 0x7f4d6908ac89 bp 0x600010393010 sp 0x7ffeffaa74a0 T30775)
==30775==The signal is caused by a WRITE memory access.
    #0 __sanitizer::BufferedStackTrace::BufferedStackTrace() ../../../../src/libsanitizer/sanitizer_common/sanitizer_stacktrace.h:114 (libtsan.so.2+0x8ac89)
    #1 __tsan::TraceHeader::TraceHeader() ../../../../src/libsanitizer/tsan/tsan_trace.h:54 (libtsan.so.2+0x8ac89)
    #2 __tsan::Trace::Trace() ../../../../src/libsanitizer/tsan/tsan_trace.h:68 (libtsan.so.2+0x8ac89)
    #3 CreateThreadContext ../../../../src/libsanitizer/tsan/tsan_rtl.cpp:83 (libtsan.so.2+0x8ac89)
    #4 __sanitizer::ThreadRegistry::CreateThread(unsigned long, bool, unsigned int, void*) ../../../../src/libsanitizer/sanitizer_common/sanitizer_thread_registry.cpp:144 (libtsan.so.2+0xc3400)
    #5 __tsan::ThreadCreate(__tsan::ThreadState*, unsigned long, unsigned long, bool) ../../../../src/libsanitizer/tsan/tsan_rtl_thread.cpp:122 (libtsan.so.2+0xa5944)
    #6 __interceptor_pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1040 (libtsan.so.2+0x5e7af)
    #7 std::thread::_M_start_thread(std::unique_ptr<std::thread::_State, std::default_delete<std::thread::_State> >, void (*)()) <null> (libstdc++.so.6+0xd4578)
    #8 gits_own /work/core/src/probe_git_test.cpp:96 (probe_test+0x507dd)
    #9 main <null> (probe_test+0x26f6f)

ThreadSanitizer can not provide additional info.
SUMMARY: ThreadSanitizer: SEGV ../../../../src/libsanitizer/sanitizer_common/sanitizer_stacktrace.h:114 in __sanitizer::BufferedStackTrace::BufferedStackTrace()
==30775==ABORTING
EOF
cat >"$work/check.txt" <<'EOF'
ThreadSanitizer: CHECK failed: sanitizer_thread_registry.cpp:308 "((ThreadStatusCreated)) == ((tctx->status))" (0x1, 0x2) (tid=31412)
    #0 __tsan::CheckUnwind() ../../../../src/libsanitizer/tsan/tsan_rtl.cpp:353 (libtsan.so.2+0x89ac4)
    #1 __sanitizer::CheckFailed(char const*, int, char const*, unsigned long long, unsigned long long) ../../../../src/libsanitizer/sanitizer_common/sanitizer_termination.cpp:86 (libtsan.so.2+0xc2835)
    #2 __tsan::ThreadStart(__tsan::ThreadState*, unsigned int, unsigned long long, __sanitizer::ThreadType) ../../../../src/libsanitizer/tsan/tsan_rtl_thread.cpp:165 (libtsan.so.2+0xa59d1)
    #3 __tsan_thread_start_func ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:988 (libtsan.so.2+0x3896e)
    #4 start_thread nptl/pthread_create.c:442 (libc.so.6+0x891f4)
EOF
cat >"$work/runtime" <<'EOF'
#!/bin/sh
# --gtest_filter=<segv|check>-<crashes before it passes>
what=${1#--gtest_filter=}
count_file=$(dirname "$0")/runs
runs=$(cat "$count_file" 2>/dev/null || echo 0)
echo $((runs + 1)) >"$count_file"
echo "[ RUN      ] Stand.In"
if [ "$runs" -lt "${what#*-}" ]; then
  cat "$(dirname "$0")/${what%-*}.txt" >&2
  exit 66
fi
echo "[       OK ] Stand.In"
EOF
chmod +x "$work/runtime"

failures=0
# One case: race.sh on the stand-in test "program:filter", with `attempts`;
# the exit status wanted (0 or 1), then texts its output must hold.
case_() {
  local label=$1 entry=$2 attempts=$3 want=$4
  shift 4
  rm -f "$work/runs"
  local out status
  out=$(QV_RACE_CORE_TESTS="$entry" QV_RACE_ATTEMPTS=$attempts bash "$here/race.sh" "$work" 2>&1)
  status=$?
  local ok=1
  ((status == want)) || { ok=0; echo "race_test: $label: race.sh ended with $status, not $want"; }
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || { ok=0; echo "race_test: $label: no \"$text\" in what race.sh printed"; }
  done
  if ((ok)); then
    echo "race_test: $label: ok"
  else
    failures=$((failures + 1))
    echo "--- race.sh printed:"
    echo "$out"
    echo "---"
  fi
}

case_ "a write through a null pointer in the test's own code" "$work/stand_in:null-write" 5 1 \
  "ERROR: ThreadSanitizer: SEGV" "crashed in the tested code (top frame: write_through_null)" \
  "1 tests failed out of 1"
case_ "a null string handed to strlen" "$work/stand_in:null-strlen" 5 1 \
  "crashed in the tested code" "1 tests failed out of 1"
case_ "a data race" "$work/stand_in:race" 5 1 "WARNING: ThreadSanitizer: data race" \
  "core: race failed" "1 tests failed out of 1"
case_ "the runtime's SEGV in two runs, then a pass" "$work/runtime:segv-2" 5 0 \
  "crashed (in __sanitizer::BufferedStackTrace::BufferedStackTrace), not the test; run again" \
  "core: segv-2 passed" "2 runs were taken again" "0 tests failed out of 1"
case_ "the runtime's failed CHECK, then a pass" "$work/runtime:check-1" 5 0 \
  "crashed (in a CHECK of its own), not the test; run again" "core: check-1 passed"
case_ "the runtime's SEGV in every run" "$work/runtime:segv-99" 4 1 \
  "runtime crashed in each of its 4 runs" "1 tests failed out of 1"
case_ "a passing test" "$work/stand_in:pass" 5 0 "core: pass passed" "0 tests failed out of 1"

if ((failures)); then
  echo "race_test: $failures cases failed"
  exit 1
fi
echo "race_test: every case passed"
