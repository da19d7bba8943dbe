#!/usr/bin/env bash
# Installs the Debian packages Quorvane needs and the page build's npm
# packages. Idempotent: it asks apt only for what is missing.
#
#   bash scripts/deps.sh            what builds and runs the program (scripts/run.sh)
#   bash scripts/deps.sh --tests    that and what the tests need (scripts/test.sh)
#
# On Debian 12, as root or as a user who may use sudo: only the apt step runs
# as root (through sudo for a user); the npm packages go into the tree as the
# user who runs it.
#
# Every step that fails says which one and why on standard error and exits
# non-zero; nothing ends silently. QV_DEPS_WEB names another page folder (the
# set-up script's own test points it at a fixture).
set -euo pipefail

# What builds the program and what it runs: each runtime tool here is one the
# program itself starts.
PROGRAM_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ca-certificates
  # core libraries
  libsqlite3-dev nlohmann-json3-dev libtomlplusplus-dev libpcre2-dev libtbb-dev libfmt-dev
  libbrotli-dev
  # the git helper reads repositories with libgit2
  libgit2-dev
  # the sandbox of every child that reads a repository (seccomp)
  libseccomp-dev
  # application shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev xdg-utils
  # the EGL vendor without GL: libglvnd's vendor interface and the EGL headers
  libglvnd-core-dev libegl-dev
  # the safety checks ask git for a repository's state and lsof for the
  # programs at work in a folder; the update check reads the manifest with curl
  git lsof curl
  # the fonts the pages name after the desktop's own interface font
  fonts-inter fonts-cantarell
  # the pages are built with npm
  nodejs
  # making the Debian package (the README's install step): cpack asks file for
  # the type of each file it packs, dpkg-shlibdeps (from build-essential's
  # dpkg-dev) for the libraries the program links
  file
)

# What only the tests, the benchmarks and the package's checks need.
TEST_PACKAGES=(
  # unit tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev gdu hyperfine sqlite3 brotli util-linux procps attr
  # the Debian package and the desktop entry, checked
  dpkg-dev desktop-file-utils lintian
  # end-to-end and page tests
  xvfb xauth dbus dbus-x11 webkit2gtk-driver chromium python3 imagemagick
  openbox xdotool python3-gi gir1.2-glib-2.0
  # the desktop road: a real tray host, and starting the program from its desktop entry
  xfce4-panel libgtk-3-bin
  # the review road reads the Trash from outside the program
  trash-cli
  # the Wayland road: a compositor drawn in a window of the road's X display
  weston
  # the text-size road: the desktop's font resolution told over XSETTINGS
  xsettingsd
)

case ${1:-} in
  "") PACKAGES=("${PROGRAM_PACKAGES[@]}") ;;
  --tests) PACKAGES=("${PROGRAM_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: bash scripts/deps.sh [--tests]" >&2
    exit 2 ;;
esac

fail() {  # step, why
  echo "deps: $1 failed: $2" >&2
  exit 1
}

# Runs one step; on failure its own output (kept aside while it runs, so a
# working step stays quiet) goes to standard error with the step's name.
step() {  # name, command...
  local name=$1 log rc=0
  shift
  log=$(mktemp)
  "$@" >"$log" 2>&1 || rc=$?
  if ((rc != 0)); then
    sed 's/^/  /' "$log" >&2
    rm -f "$log"
    fail "$name" "exit status $rc (its output is above)"
  fi
  rm -f "$log"
}

command -v dpkg-query >/dev/null 2>&1 ||
  fail "looking up installed packages" "dpkg-query is not on PATH (this script is for Debian 12)"

# One dpkg-query for the whole list: asking once per package takes seconds.
# It exits 1 when any package of the list was never installed, and prints the
# ones it knows all the same, so its status says nothing here.
known=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
installed=$(awk '$NF == "installed" && $(NF-1) == "ok" {print $1}' <<<"$known")
missing=()
for p in "${PACKAGES[@]}"; do
  if ! grep -qx -- "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done
# A machine may carry a newer Node.js than Debian's; npm then comes with it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  # Only this step needs root: a user's run asks sudo for it alone.
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  if ((EUID != 0)); then
    command -v sudo >/dev/null 2>&1 ||
      fail "installing ${missing[*]}" "installing packages needs root, and sudo is not installed (run this step as root: apt-get install ${missing[*]})"
    echo "deps: installing ${missing[*]} through sudo (only this step runs as root)"
    sudo -v || fail "installing ${missing[*]}" "sudo did not grant root for the package step"
    as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  else
    echo "deps: installing ${missing[*]}"
  fi
  step "apt-get update (is the network or the package mirror reachable?)" "${as_root[@]}" apt-get update -qq
  step "apt-get install ${missing[*]}" "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  command -v npm >/dev/null 2>&1 || fail "installing npm" "npm is still not on PATH after apt-get install"
fi

here=$(cd "$(dirname "$0")/.." && pwd)
web=${QV_DEPS_WEB:-$here/app/web}
# npm ci wipes and refills node_modules (tens of seconds); npm writes the tree
# it installed to node_modules/.package-lock.json, so when that matches the
# lock file nothing would change.
if [[ -f "$web/package.json" ]]; then
  if [[ -f "$web/node_modules/.package-lock.json" ]] &&
    node -e '
      const fs = require("fs");
      const want = JSON.parse(fs.readFileSync(process.argv[1])).packages || {};
      const have = JSON.parse(fs.readFileSync(process.argv[2])).packages || {};
      const same = (a, b) => a && b && a.version === b.version && a.integrity === b.integrity;
      // Optional packages for other platforms are never installed.
      const ok = Object.keys(want).every((k) => k === "" || same(want[k], have[k]) || (want[k].optional && !have[k])) &&
        Object.keys(have).every((k) => want[k]);
      process.exit(ok ? 0 : 1);' "$web/package-lock.json" "$web/node_modules/.package-lock.json" 2>/dev/null; then
    :
  else
    echo "deps: installing the pages' npm packages"
    step "npm ci in $web (is the npm registry reachable?)" \
      bash -c 'cd "$1" && npm ci --no-audit --no-fund --loglevel=error' _ "$web"
  fi
fi
