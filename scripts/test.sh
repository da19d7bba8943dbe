#!/usr/bin/env bash
# Installs what is missing (the program's packages and the tests', scripts/deps.sh
# --tests), builds everything and runs every test:
#   1. the core and shell tests (GoogleTest under CTest), in a normal build;
#   2. the same tests again under AddressSanitizer + UndefinedBehaviorSanitizer,
#      and the racing tests (shell, git session) under ThreadSanitizer (scripts/race.sh);
#   3. the page tests (Vitest units and components, then a real Chromium);
#   4. the end-to-end tests of the real program under Xvfb.
# Ends with one summary line "tests: N passed, N failed".
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
out="$root/test-output"
mkdir -p "$out"

if ! bash scripts/deps.sh --tests; then
  echo "test: installing what is missing failed (scripts/deps.sh said why above); nothing was built or run" >&2
  echo "tests: 0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
status=0

# Adds the counts of one "N% tests passed, F tests failed out of T" line of CTest.
count_ctest() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [[ -z "$line" ]]; then
    failed=$((failed + 1))
    return
  fi
  local f t
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
}

run_build() {  # name, extra cmake args...
  local dir="$1"
  shift
  echo "== build $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >"$out/$dir-configure.log" 2>&1 ||
    { cat "$out/$dir-configure.log"; return 1; }
  ninja -C "$dir" -j "$jobs" >"$out/$dir-build.log" 2>&1 ||
    { tail -n 60 "$out/$dir-build.log"; return 1; }
}

run_ctest() {  # build dir, label
  echo "== tests: $2"
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 600) 2>&1 | tee "$out/$(basename "$1")-ctest.log" |
    grep -vE '^ +[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || true
  count_ctest "$out/$(basename "$1")-ctest.log"
  grep -qE '100% tests passed' "$out/$(basename "$1")-ctest.log" || status=1
}

if run_build build -DQV_BUILD_TESTS=ON; then
  run_ctest build "core and shell"
else
  status=1
  failed=$((failed + 1))
fi

if run_build build-asan -DQV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_SHELL=OFF -DQV_BUILD_BENCH=OFF; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-asan "core under AddressSanitizer and UndefinedBehaviorSanitizer"
else
  status=1
  failed=$((failed + 1))
fi

# Only the racing tests of the shell and of the git session, under ThreadSanitizer.
echo "== tests: the racing tests under ThreadSanitizer"
bash scripts/race.sh "$root/build-tsan" 2>&1 | tee "$out/build-tsan-ctest.log" |
  grep -vE '^ +[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || true
count_ctest "$out/build-tsan-ctest.log"
grep -qE '100% tests passed' "$out/build-tsan-ctest.log" || status=1

if [[ -f app/web/package.json ]]; then
  echo "== tests: pages"
  if (cd app/web && npm run --silent test:all) 2>&1 | tee "$out/web.log"; then :; else status=1; fi
  line=$(grep -E '^pages: [0-9]+ passed, [0-9]+ failed' "$out/web.log" | tail -n 1)
  if [[ -n "$line" ]]; then
    passed=$((passed + $(sed -E 's/pages: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  else
    status=1
    failed=$((failed + 1))
  fi
fi

if [[ -x scripts/e2e.sh ]]; then
  echo "== tests: end to end"
  if bash scripts/e2e.sh 2>&1 | tee "$out/e2e.log"; then :; else status=1; fi
  line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$out/e2e.log" | tail -n 1)
  if [[ -n "$line" ]]; then
    passed=$((passed + $(sed -E 's/e2e: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  else
    status=1
    failed=$((failed + 1))
  fi
fi

((failed > 0)) && status=1
echo "tests: $passed passed, $failed failed"
exit $status
