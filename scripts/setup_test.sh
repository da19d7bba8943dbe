#!/usr/bin/env bash
# Tests the set-up scripts: scripts/deps.sh against stand-ins for dpkg-query,
# apt-get, sudo and npm, and scripts/run.sh against stand-ins for deps.sh,
# cmake, ninja and the program, each on a PATH that holds only the stand-ins
# and the few real tools the script uses, so no real package is ever installed
# or removed and nothing is built. Each case sets up what the machine has, runs
# the script as root or as an ordinary user (a real one: the cases drop to
# "nobody"), and checks what it asked for, as whom, and what it printed. Exits
# non-zero when a case fails.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ((EUID != 0)); then
  echo "setup_test: skipped: the cases run the scripts as root and as another user, which needs root"
  exit 0
fi
command -v setpriv >/dev/null 2>&1 || { echo "setup_test: setpriv (util-linux) is missing"; exit 1; }
# The cases' files are read and written by the ordinary user too.
chmod 755 "$work"
cp "$here/deps.sh" "$work/deps.sh"
deps=$work/deps.sh

# The real tools deps.sh and the stand-ins need; node reads the lock files.
real=$work/real
mkdir -p "$real"
for tool in bash awk grep sed mktemp rm cat cp dirname node env id stat; do
  path=$(command -v "$tool") || { echo "setup_test: $tool is missing"; exit 1; }
  ln -s "$path" "$real/$tool"
done

list_of() {  # array name in deps.sh
  sed -n "/^$1=(/,/^)/p" "$deps" | grep -v '^ *#' | sed "s/$1=(//; s/)//" | tr -s ' \n' '\n' | grep .
}
program_packages=$(list_of PROGRAM_PACKAGES)
test_packages=$(list_of TEST_PACKAGES)
if [[ -z $program_packages || -z $test_packages ]]; then
  echo "setup_test: deps.sh has no PROGRAM_PACKAGES or TEST_PACKAGES list"
  exit 1
fi
# The program's own list holds nothing only a test needs.
for p in libgtest-dev libgmock-dev python3 chromium xvfb xdotool openbox xfce4-panel imagemagick hyperfine gdu lintian; do
  if grep -qx -- "$p" <<<"$program_packages"; then
    echo "setup_test: $p is in the program's package list, but only the tests need it"
    exit 1
  fi
done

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
# As the real one: a user who is not root cannot take dpkg's lock.
if [[ $(id -u) != 0 && -z ${THROUGH_SUDO:-} ]]; then
  echo "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)" >&2
  exit 100
fi
echo "apt-get as $([[ -n ${THROUGH_SUDO:-} ]] && echo sudo || echo root)" >>"$LOG.who"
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
  cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
# Grants root for the command (the stand-in marks it instead of changing the
# user), or refuses as sudo does when the user may not use it.
echo "sudo $*" >>"$LOG.who"
if [[ -e $STATE/sudo-refuses ]]; then
  echo "Sorry, user nobody may not run sudo on this machine." >&2
  exit 1
fi
[[ $1 == -v ]] && exit 0
exec env THROUGH_SUDO=1 "$@"
EOF
  cat >"$bin/npm.real" <<'EOF'
#!/usr/bin/env bash
echo "npm $*" >>"$LOG"
echo "npm as uid $(id -u)$([[ -n ${THROUGH_SUDO:-} ]] && echo ' through sudo')" >>"$LOG.who"
if [[ -e $STATE/npm-fails ]]; then
  echo "npm ERR! code ECONNREFUSED" >&2
  exit 1
fi
exit 0
EOF
  chmod +x "$bin/dpkg-query" "$bin/apt-get" "$bin/sudo" "$bin/npm.real"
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

# One case: NAME, WHO (root | user: "nobody", with the sudo stand-in |
# user-no-sudo: "nobody" on a machine without sudo), LIST (program: deps.sh as
# run.sh runs it | tests: deps.sh --tests), INSTALLED (all: the whole list
# asked for | program: the program's list | none | all-but:PKG), NPM (yes|no),
# WEB (current|stale|none), FLAGS (space-separated: no-network unknown-PKG
# npm-fails sudo-refuses), EXPECT_RC (0|fail), EXPECT_APT (what "apt-get
# install" must name: "-" for no apt-get call at all, "update-only" for an
# update and no install, "all" for the whole list, "tests" for the tests'
# list, or the names), EXPECT_NPM_CI (yes|no), EXPECT_ERR (text standard error
# must hold, or "-").
run_case() {
  local name=$1 who=$2 list=$3 installed=$4 npm=$5 web_state=$6 flags=$7 expect_rc=$8 expect_apt=$9
  local expect_npm=${10} expect_err=${11}
  local dir=$work/$name
  local stubs=$dir/bin state=$dir/state log=$dir/log web=$dir/web
  mkdir -p "$state"
  : >"$log"
  : >"$log.who"
  make_stubs "$stubs"
  [[ $who == user-no-sudo ]] && rm "$stubs/sudo"
  local wanted=$program_packages args=()
  if [[ $list == tests ]]; then
    wanted=$(printf '%s\n%s\n' "$program_packages" "$test_packages")
    args=(--tests)
  fi
  case $installed in
    all) echo "$wanted" >"$state/installed" ;;
    program) echo "$program_packages" >"$state/installed" ;;
    none) : >"$state/installed" ;;
    all-but:*) grep -vx -- "${installed#all-but:}" <<<"$wanted" >"$state/installed" ;;
  esac
  [[ $npm == yes ]] && cp "$stubs/npm.real" "$stubs/npm"
  for f in $flags; do touch "$state/$f"; done
  make_web "$web" "$web_state"

  local as=()
  if [[ $who != root ]]; then
    chown -R nobody:nogroup "$dir"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  local rc=0
  "${as[@]}" env -i PATH="$stubs:$real" HOME="$dir" STATE="$state" LOG="$log" STUBS="$stubs" \
    QV_DEPS_WEB="$web" bash "$deps" "${args[@]}" >"$dir/out" 2>"$dir/err" || rc=$?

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
    all | tests)
      local want=$wanted
      [[ $expect_apt == tests ]] && want=$test_packages
      want=$(tr '\n' ' ' <<<"$want" | sed 's/ $//')
      [[ $npm == no ]] && want="$want npm"
      check "every package of the list asked for (asked: $asked)" test "$asked" = "$want" || ok=1 ;;
    *) check "apt-get install $expect_apt (asked: $asked)" test "$asked" = "$expect_apt" || ok=1 ;;
  esac
  if [[ $expect_apt != - ]]; then
    check "apt-get update before the install" test "$(head -n 1 "$log")" = "apt-get update -qq" || ok=1
  fi
  # As root apt-get runs as it is; a user's goes through sudo, and only it:
  # npm runs as the user.
  if [[ $who == root ]]; then
    check "no sudo as root" bash -c '! grep -q "^sudo" "$1"' _ "$log.who" || ok=1
  elif grep -q '^apt-get' "$log"; then
    check "every apt-get call through sudo" bash -c '! grep -qx "apt-get as root" "$1"' _ "$log.who" || ok=1
  fi
  local uid=0
  [[ $who != root ]] && uid=65534
  check "npm ran as the user who ran deps.sh, not through sudo" \
    bash -c '! grep "^npm as" "$1" | grep -qvx "npm as uid $2"' _ "$log.who" "$uid" || ok=1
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

#        name                    who          list    installed           npm web     flags                 rc   apt-get install npm ci error text
run_case nothing-installed       root         program none                no  none    ""                    0    all             yes    -
run_case everything-installed    root         program all                 yes current ""                    0    -               no     -
run_case one-package-missing     root         program all-but:curl        yes current ""                    0    curl            no     -
run_case npm-missing             root         program all                 no  current ""                    0    npm             no     -
run_case stale-node-modules      root         program all                 yes stale   ""                    0    -               yes    -
run_case apt-update-fails        root         program all-but:lsof        yes current "no-network"          fail update-only     no     "Temporary failure resolving"
run_case unknown-package         root         program all-but:git         yes current "unknown-git"         fail git             no     "Unable to locate package git"
run_case npm-ci-fails            root         program all                 yes stale   "npm-fails"           fail -               yes    "ECONNREFUSED"
# The tests' packages come on top of the program's, and only with --tests.
run_case tests-nothing-installed root         tests   none                no  none    ""                    0    all             yes    -
run_case tests-after-the-program root         tests   program             yes current ""                    0    tests           no     -
run_case tests-one-missing       root         tests   all-but:trash-cli   yes current ""                    0    trash-cli       no     -
run_case tests-unknown-package   root         tests   all-but:xfce4-panel yes current "unknown-xfce4-panel" fail xfce4-panel     no     "Unable to locate package xfce4-panel"
# An ordinary user: sudo for the package step alone, npm as the user.
run_case user-nothing-installed  user         program none                no  none    ""                    0    all             yes    -
run_case user-everything-there   user         program all                 yes stale   ""                    0    -               yes    -
run_case user-sudo-refuses       user         program all-but:lsof        yes current "sudo-refuses"        fail -               no     "sudo did not grant root"
run_case user-without-sudo       user-no-sudo program all-but:lsof        yes current ""                    fail -               no     "sudo is not installed"

# run.sh, in a copy of the tree's scripts beside stand-ins: deps.sh that
# succeeds, cmake that configures, ninja whose target list is long (so a
# reader that stops early would see ninja die of a closed pipe) and whose
# build passes or fails, and a program that says it started. Each stand-in
# notes who ran it and with what.
run_sh_case() {  # name, who (root|user|user-root-build), targets (with|without), build (ok|fails), rc (0|fail), out text, err text
  local name=$1 who=$2 targets=$3 build=$4 expect_rc=$5 expect_out=$6 expect_err=$7
  local dir=$work/run-$name
  mkdir -p "$dir/tree/scripts" "$dir/bin" "$dir/tree/build/app/shell"
  cp "$here/run.sh" "$dir/tree/scripts/run.sh"
  printf '#!/usr/bin/env bash\necho "deps $* as uid $(id -u)" >>"$LOG"\n' >"$dir/tree/scripts/deps.sh"
  printf '#!/usr/bin/env bash\necho "quorvane started: $* as uid $(id -u)"\n' >"$dir/tree/build/app/shell/quorvane"
  printf '#!/usr/bin/env bash\necho "cmake as uid $(id -u)" >>"$LOG"\n' >"$dir/bin/cmake"
  printf '#!/usr/bin/env bash\necho "sudo $*" >>"$LOG"\nexit 1\n' >"$dir/bin/sudo"
  cat >"$dir/bin/ninja" <<EOF
#!/usr/bin/env bash
if [[ \$* == *"-t targets"* ]]; then
  [[ $targets == with ]] && echo "quorvane: phony"
  for ((i = 0; i < 20000; i++)); do echo "core/src/CMakeFiles/qvcore.dir/file\$i.o: CXX_COMPILER"; done
  exit 0
fi
echo "ninja \$* as uid \$(id -u)" >>"\$LOG"
[[ $build == ok ]] && exit 0
echo "core/src/walk.cpp:1:1: error: expected declaration" >&2
exit 1
EOF
  chmod +x "$dir/tree/build/app/shell/quorvane" "$dir/bin/cmake" "$dir/bin/ninja" "$dir/bin/sudo"
  : >"$dir/log"
  local as=() uid=0
  if [[ $who != root ]]; then
    chown -R nobody:nogroup "$dir"
    # An earlier run as root left the build folder root's.
    [[ $who == user-root-build ]] && chown -R root:root "$dir/tree/build" && chmod 755 "$dir/tree/build"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    uid=65534
  fi
  local rc=0
  "${as[@]}" env -i PATH="$dir/bin:$real" HOME="$dir" LOG="$dir/log" \
    bash "$dir/tree/scripts/run.sh" --help >"$dir/out" 2>"$dir/err" || rc=$?
  local ok=0
  if [[ $expect_rc == 0 ]]; then
    check "exit status 0 (got $rc)" test "$rc" -eq 0 || ok=1
    check "deps.sh for the program alone, the build and the program as the user who ran run.sh" \
      test "$(grep -v '^ninja' "$dir/log" | tr '\n' ';')" = "deps  as uid $uid;cmake as uid $uid;" || ok=1
    check "ninja built the program alone as that user" \
      grep -qx "ninja -C build -j [0-9]* quorvane as uid $uid" "$dir/log" || ok=1
    check "the program ran as that user" grep -qx "quorvane started: --help as uid $uid" "$dir/out" || ok=1
  else
    check "a non-zero exit" test "$rc" -ne 0 || ok=1
  fi
  check "run.sh itself never asks sudo" bash -c '! grep -q "^sudo" "$1"' _ "$dir/log" || ok=1
  if [[ $expect_out != - ]]; then
    check "standard output holds \"$expect_out\"" grep -qF -- "$expect_out" "$dir/out" || ok=1
  fi
  if [[ $expect_err != - ]]; then
    check "standard error holds \"$expect_err\"" grep -qF -- "$expect_err" "$dir/err" || ok=1
  fi
  check "no word of the program not being built yet" bash -c '! grep -q "not built yet" "$1" "$2"' _ "$dir/out" "$dir/err" || ok=1
  tally "$ok" "run.sh $name" "$dir" "$dir/log"
}

#           name              who             targets build rc   standard output            standard error
run_sh_case starts-program    root            with    ok    0    "quorvane started: --help" -
run_sh_case no-program-target root            without ok    fail -                          "ninja -C build quorvane"
run_sh_case build-fails       root            with    fails fail -                          "building the program (ninja -C build quorvane) failed"
run_sh_case as-a-user         user            with    ok    0    "quorvane started: --help" -
run_sh_case root-owned-build  user-root-build with    ok    fail -                          "build belongs to root"

echo "setup_test: $passed passed, $failed failed"
((failed == 0))
