#!/usr/bin/env bash
# Tests the set-up scripts: scripts/deps.sh against stand-ins for dpkg-query,
# apt-get and npm, and scripts/run.sh against stand-ins for deps.sh, cmake,
# ninja and the program, each on a PATH that holds only the stand-ins and the
# few real tools the script uses, so no real package is ever installed or
# removed and nothing is built. Each case sets up what the machine has, runs
# the script and checks what it asked for and what it printed. Exits non-zero
# when a case fails.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deps=$here/deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ((EUID != 0)); then
  echo "setup_test: skipped: deps.sh installs only as root, and these cases run it as it runs in CI"
  exit 0
fi

# The real tools deps.sh and the stand-ins need; node reads the lock files.
real=$work/real
mkdir -p "$real"
for tool in bash awk grep sed mktemp rm cat cp dirname node env; do
  path=$(command -v "$tool") || { echo "setup_test: $tool is missing"; exit 1; }
  ln -s "$path" "$real/$tool"
done

all_packages=$(sed -n '/^PACKAGES=(/,/^)/p' "$deps" | grep -v '^ *#' | sed 's/PACKAGES=(//; s/)//' | tr -s ' \n' '\n' | grep .)

# Writes the stand-ins into $1. They note each call in $log; what the machine
# has is in $state: "installed" (one package a line) and flags as files.
make_stubs() {
  local bin=$1
  mkdir -p "$bin"
  cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# dpkg-query -W -f=FORMAT PKG...: known packages on stdout, the rest on
# stderr, exit 1 when any was never installed, as the real one does.
shift 2
rc=0
for p in "$@"; do
  if grep -qx -- "$p" "$STATE/installed"; then
    echo "$p install ok installed"
  else
    echo "dpkg-query: no packages found matching $p" >&2
    rc=1
  fi
done
exit $rc
EOF
  cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$LOG"
case $1 in
  update)
    if [[ -e $STATE/no-network ]]; then
      echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'" >&2
      exit 100
    fi ;;
  install)
    shift
    for p in "$@"; do
      [[ $p == -* ]] && continue
      if [[ -e $STATE/unknown-$p ]]; then
        echo "E: Unable to locate package $p" >&2
        exit 100
      fi
    done
    for p in "$@"; do
      [[ $p == -* ]] && continue
      echo "$p" >>"$STATE/installed"
      # Debian's npm package puts npm on PATH.
      [[ $p == npm ]] && cp "$STUBS/npm.real" "$STUBS/npm"
    done ;;
esac
exit 0
EOF
  cat >"$bin/npm.real" <<'EOF'
#!/usr/bin/env bash
echo "npm $*" >>"$LOG"
if [[ -e $STATE/npm-fails ]]; then
  echo "npm ERR! code ECONNREFUSED" >&2
  exit 1
fi
exit 0
EOF
  chmod +x "$bin/dpkg-query" "$bin/apt-get" "$bin/npm.real"
}

# A page folder whose node_modules matches its lock file ("current") or was
# installed from an older lock ("stale"), or has none ("none").
make_web() {  # folder, current|stale|none
  local web=$1
  mkdir -p "$web"
  echo '{"name":"pages","version":"1.0.0"}' >"$web/package.json"
  cat >"$web/package-lock.json" <<'EOF'
{"lockfileVersion":3,"packages":{"":{"name":"pages"},
 "node_modules/preact":{"version":"10.2.0","integrity":"sha512-new"}}}
EOF
  case $2 in
    current)
      mkdir -p "$web/node_modules"
      echo '{"packages":{"node_modules/preact":{"version":"10.2.0","integrity":"sha512-new"}}}' \
        >"$web/node_modules/.package-lock.json" ;;
    stale)
      mkdir -p "$web/node_modules"
      echo '{"packages":{"node_modules/preact":{"version":"10.1.0","integrity":"sha512-old"}}}' \
        >"$web/node_modules/.package-lock.json" ;;
  esac
}

passed=0
failed=0
# Counts one case; a failed one shows what the script printed and, where
# given, what the stand-ins were asked.
tally() {  # ok (0 = passed), name, case folder, [stand-ins' log]
  if (($1 == 0)); then
    echo "ok: $2"
    passed=$((passed + 1))
    return
  fi
  echo "not ok: $2"
  sed 's/^/  out: /' "$3/out"
  sed 's/^/  err: /' "$3/err"
  [[ -n ${4:-} ]] && sed 's/^/  log: /' "$4"
  failed=$((failed + 1))
}
check() {  # description, condition...
  local what=$1
  shift
  if "$@"; then
    return 0
  fi
  echo "  FAILED: $what"
  return 1
}

# One case: NAME, INSTALLED (all|none|all-but:PKG), NPM (yes|no), WEB
# (current|stale|none), FLAGS (space-separated: no-network unknown-PKG
# npm-fails), EXPECT_RC (0|fail), EXPECT_APT (what "apt-get install" must
# name: "-" for no apt-get call at all, "update-only" for an update and no
# install, "all" for the whole list, or the names),
# EXPECT_NPM_CI (yes|no), EXPECT_ERR (text standard error must hold, or "-").
run_case() {
  local name=$1 installed=$2 npm=$3 web_state=$4 flags=$5 expect_rc=$6 expect_apt=$7 expect_npm=$8 expect_err=$9
  local dir=$work/$name
  local stubs=$dir/bin state=$dir/state log=$dir/log web=$dir/web
  mkdir -p "$state"
  : >"$log"
  make_stubs "$stubs"
  case $installed in
    all) echo "$all_packages" >"$state/installed" ;;
    none) : >"$state/installed" ;;
    all-but:*) grep -vx -- "${installed#all-but:}" <<<"$all_packages" >"$state/installed" ;;
  esac
  [[ $npm == yes ]] && cp "$stubs/npm.real" "$stubs/npm"
  for f in $flags; do touch "$state/$f"; done
  make_web "$web" "$web_state"

  local rc=0
  env -i PATH="$stubs:$real" HOME="$dir" STATE="$state" LOG="$log" STUBS="$stubs" \
    QV_DEPS_WEB="$web" bash "$deps" >"$dir/out" 2>"$dir/err" || rc=$?

  local ok=0
  if [[ $expect_rc == 0 ]]; then
    check "exit status 0 (got $rc)" test "$rc" -eq 0 || ok=1
  else
    check "a non-zero exit" test "$rc" -ne 0 || ok=1
    check "a line on standard error saying which step failed" grep -q '^deps: .* failed: ' "$dir/err" || ok=1
  fi
  local asked
  asked=$(grep '^apt-get install' "$log" | sed 's/^apt-get install -y -qq --no-install-recommends //')
  case $expect_apt in
    -) check "no apt-get call (log: $(tr '\n' ';' <"$log"))" bash -c '! grep -q "^apt-get" "$1"' _ "$log" || ok=1 ;;
    update-only) check "apt-get update and no install (asked: $asked)" test -z "$asked" || ok=1 ;;
    all)
      local want
      want=$(tr '\n' ' ' <<<"$all_packages" | sed 's/ $//')
      [[ $npm == no ]] && want="$want npm"
      check "every package asked for" test "$asked" = "$want" || ok=1 ;;
    *) check "apt-get install $expect_apt (asked: $asked)" test "$asked" = "$expect_apt" || ok=1 ;;
  esac
  if [[ $expect_apt != - ]]; then
    check "apt-get update before the install" test "$(head -n 1 "$log")" = "apt-get update -qq" || ok=1
  fi
  if [[ $expect_npm == yes ]]; then
    check "npm ci ran" grep -q '^npm ci' "$log" || ok=1
  else
    check "npm ci did not run" bash -c '! grep -q "^npm ci" "$1"' _ "$log" || ok=1
  fi
  if [[ $expect_err != - ]]; then
    check "standard error holds \"$expect_err\"" grep -qF -- "$expect_err" "$dir/err" || ok=1
  fi

  tally "$ok" "$name" "$dir" "$log"
}

#        name                    installed          npm web     flags                 rc   apt-get install        npm ci error text
run_case nothing-installed       none               no  none    ""                    0    all                    yes    -
run_case everything-installed    all                yes current ""                    0    -                      no     -
run_case one-package-missing     all-but:xfce4-panel yes current ""                   0    xfce4-panel            no     -
run_case npm-missing             all                no  current ""                    0    npm                    no     -
run_case stale-node-modules      all                yes stale   ""                    0    -                      yes    -
run_case apt-update-fails        all-but:chromium   yes current "no-network"          fail update-only            no     "Temporary failure resolving"
run_case unknown-package         all-but:trash-cli  yes current "unknown-trash-cli"   fail trash-cli              no     "Unable to locate package trash-cli"
run_case npm-ci-fails            all                yes stale   "npm-fails"           fail -                      yes    "ECONNREFUSED"

# run.sh, in a copy of the tree's scripts beside stand-ins: deps.sh that
# succeeds, cmake that configures, ninja whose target list is long (so a
# reader that stops early would see ninja die of a closed pipe) and whose
# build passes or fails, and a program that says it started.
run_sh_case() {  # name, targets (with|without), build (ok|fails), rc (0|fail), out text, err text
  local name=$1 targets=$2 build=$3 expect_rc=$4 expect_out=$5 expect_err=$6
  local dir=$work/run-$name
  mkdir -p "$dir/tree/scripts" "$dir/bin" "$dir/tree/build/app/shell"
  cp "$here/run.sh" "$dir/tree/scripts/run.sh"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$dir/tree/scripts/deps.sh"
  printf '#!/usr/bin/env bash\necho "quorvane started: $*"\n' >"$dir/tree/build/app/shell/quorvane"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$dir/bin/cmake"
  cat >"$dir/bin/ninja" <<EOF
#!/usr/bin/env bash
if [[ \$* == *"-t targets"* ]]; then
  [[ $targets == with ]] && echo "quorvane: phony"
  for ((i = 0; i < 20000; i++)); do echo "core/src/CMakeFiles/qvcore.dir/file\$i.o: CXX_COMPILER"; done
  exit 0
fi
[[ $build == ok ]] && exit 0
echo "core/src/walk.cpp:1:1: error: expected declaration" >&2
exit 1
EOF
  chmod +x "$dir/tree/build/app/shell/quorvane" "$dir/bin/cmake" "$dir/bin/ninja"
  local rc=0
  env -i PATH="$dir/bin:$real" HOME="$dir" \
    bash "$dir/tree/scripts/run.sh" --help >"$dir/out" 2>"$dir/err" || rc=$?
  local ok=0
  if [[ $expect_rc == 0 ]]; then
    check "exit status 0 (got $rc)" test "$rc" -eq 0 || ok=1
  else
    check "a non-zero exit" test "$rc" -ne 0 || ok=1
  fi
  if [[ $expect_out != - ]]; then
    check "standard output holds \"$expect_out\"" grep -qF -- "$expect_out" "$dir/out" || ok=1
  fi
  if [[ $expect_err != - ]]; then
    check "standard error holds \"$expect_err\"" grep -qF -- "$expect_err" "$dir/err" || ok=1
  fi
  check "no word of the program not being built yet" bash -c '! grep -q "not built yet" "$1" "$2"' _ "$dir/out" "$dir/err" || ok=1
  tally "$ok" "run.sh $name" "$dir"
}

#           name              targets build rc   standard output             standard error
run_sh_case starts-program    with    ok    0    "quorvane started: --help"  -
run_sh_case no-program-target without ok    fail -                           "ninja -C build quorvane"
run_sh_case build-fails       with    fails fail -                           "building the program (ninja -C build quorvane) failed"

echo "setup_test: $passed passed, $failed failed"
((failed == 0))
