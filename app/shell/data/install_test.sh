#!/usr/bin/env bash
# Installs the build into a scratch prefix and makes the Debian package, then
# checks what a desktop needs: the program on the prefix's bin folder, a desktop
# entry the desktop's validator accepts and whose Exec= and Icon= name what was
# installed, the icon at 16, 32, 128 and 256 px plus the symbolic tray pictures,
# a package whose control fields and contents say the same, that declares the
# tools the safety checks run, carries the copyright file and changelog Debian
# asks for, and in which lintian finds no error.
#
#   install_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
for tool in desktop-file-validate dpkg-deb dpkg-shlibdeps cpack lintian; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is missing (bash scripts/deps.sh --tests installs it)"
    exit 0
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
check() {  # check NAME CONDITION-EXIT-STATUS [DETAIL]
  if [[ $2 -eq 0 ]]; then
    echo "PASS: $1"
  else
    echo "FAIL: $1${3:+ -- $3}"
    failed=1
  fi
}
# Width and height from a PNG's header, as "WxH".
png_size() {
  local hex
  hex=$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')
  echo "$((16#${hex:0:8}))x$((16#${hex:8:8}))"
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1
check "cmake --install succeeds" $? "$(tail -3 "$tmp/install.log")"

entry=$prefix/share/applications/com.veltrano.quorvane.desktop
[[ -x $prefix/bin/quorvane ]]
check "the program is in the prefix's bin folder" $?
# Where the program looks for its git helper: lib/quorvane beside bin.
helper=$prefix/lib/quorvane/quorvane-git-helper
[[ -x $helper ]] && [[ $(printf '7\0tracks\0/nonexistent\0x\0' | "$helper") == "7 ?" ]]
check "the git helper is in lib/quorvane and answers" $?
out=$(desktop-file-validate "$entry" 2>&1)
check "desktop-file-validate accepts the installed entry" $? "$out"
exec_line=$(grep -m1 '^Exec=' "$entry")
icon_line=$(grep -m1 '^Icon=' "$entry")
# Exec= names the installed program by its plain name (found on PATH), with
# nothing a launcher would have to unquote.
[[ $exec_line == "Exec=quorvane" && -x $prefix/bin/${exec_line#Exec=} ]]
check "Exec= starts the installed program" $? "$exec_line"
[[ $icon_line == "Icon=com.veltrano.quorvane" ]]
check "Icon= names the installed icon" $? "$icon_line"

icons=()
for size in 16 32 128 256; do
  png=share/icons/hicolor/${size}x${size}/apps/com.veltrano.quorvane.png
  icons+=("$png")
  got=$( [[ -f $prefix/$png ]] && png_size "$prefix/$png")
  [[ $got == "${size}x${size}" ]]
  check "the ${size} px icon is a ${size}x${size} picture" $? "${got:-missing}"
done
for name in com.veltrano.quorvane-symbolic com.veltrano.quorvane-news-symbolic; do
  svg=share/icons/hicolor/symbolic/apps/$name.svg
  icons+=("$svg")
  grep -q '<svg' "$prefix/$svg" 2>/dev/null
  check "the symbolic tray picture $name" $?
done

# The EGL vendor the program names for itself, in a folder of its own under
# the library folder, the vendor file beside the library it names.
egl_dir=$(cd "$prefix" && find . -name qv_egl_none.json -printf '%h\n' | sed 's|^\./||')
[[ $egl_dir =~ ^lib(/[^/]+)?/quorvane/egl$ && -f $prefix/$egl_dir/libqv_egl_none.so ]] &&
  grep -q '"./libqv_egl_none.so"' "$prefix/$egl_dir/qv_egl_none.json"
check "the EGL vendor and its file sit side by side under the library folder" $? "${egl_dir:-missing}"
nm -D --defined-only "$prefix/$egl_dir/libqv_egl_none.so" 2>/dev/null | grep -q ' __egl_Main$'
check "the EGL vendor offers glvnd its entry point" $?

# The package, from the same build.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1
check "cpack -G DEB succeeds" $? "$(tail -5 "$tmp/cpack.log")"
deb=$tmp/pkg/quorvane_${version}_amd64.deb
[[ -f $deb ]]
check "the package is quorvane_${version}_amd64.deb" $? "$(ls "$tmp/pkg" 2>&1)"
if [[ -f $deb ]]; then
  field() { dpkg-deb -f "$deb" "$1"; }
  [[ $(field Package) == quorvane && $(field Version) == "$version" && $(field Architecture) == amd64 ]]
  check "control: package, version and architecture" $? "$(dpkg-deb -f "$deb")"
  depends=$(field Depends)
  missing=""
  for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libdbusmenu-glib4 libsqlite3-0 libjavascriptcoregtk-4.1-0 libc6 libgit2-1.5; do
    [[ ",$depends," =~ [,\ ]$lib[\ ,\(] ]] || missing+=" $lib"
  done
  [[ -z $missing ]]
  check "control: depends on the libraries the program links" $? "missing:$missing in: $depends"
  [[ -n $(field Maintainer) && -n $(field Description) && -n $(field Installed-Size) ]]
  check "control: maintainer, description and size" $?
  # The safety checks ask git and lsof before anything is removed: without
  # them a repository's state and a folder in use would be unknown. The update
  # check's curl may be left out.
  missing=""
  for tool in git lsof; do
    [[ ",$depends," =~ [,\ ]$tool[\ ,\(] ]] || missing+=" $tool"
  done
  [[ -z $missing ]]
  check "control: depends on git and lsof" $? "missing:$missing in: $depends"
  recommends=$(field Recommends)
  [[ ",$depends,$recommends," =~ [,\ ]curl[\ ,\(] ]]
  check "control: recommends curl at least" $? "Depends: $depends; Recommends: $recommends"

  contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  want=(usr/bin/quorvane usr/lib/quorvane/quorvane-git-helper
        usr/share/applications/com.veltrano.quorvane.desktop
        "usr/$egl_dir/libqv_egl_none.so" "usr/$egl_dir/qv_egl_none.json"
        usr/share/doc/quorvane/copyright usr/share/doc/quorvane/changelog.gz)
  for i in "${icons[@]}"; do want+=("usr/$i"); done
  absent=""
  for w in "${want[@]}"; do grep -qx "$w" <<<"$contents" || absent+=" $w"; done
  [[ -z $absent ]]
  check "the package holds the program, its git helper, its EGL vendor, the entry, every icon, the copyright file and the changelog" $? "absent:$absent"
  # Files only: nothing of the tests, benchmarks or developer tools.
  extra=$(grep -v '/$' <<<"$contents" | grep -vxF -f <(printf '%s\n' "${want[@]}"))
  [[ -z $extra ]]
  check "the package holds nothing else" $? "$extra"
  # Nothing for ldconfig: the vendor is a plugin only glvnd loads, by path.
  dpkg-deb -I "$deb" >"$tmp/info" 2>&1
  ! grep -qE '^ +[0-9]+ bytes, +[0-9]+ lines +\* +(postinst|postrm) ' "$tmp/info"
  check "the package runs no maintainer script" $? "$(cat "$tmp/info")"
  dpkg-deb -x "$deb" "$tmp/unpacked"
  out=$(desktop-file-validate "$tmp/unpacked/usr/share/applications/com.veltrano.quorvane.desktop" 2>&1)
  check "the packaged entry passes desktop-file-validate" $? "$out"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$tmp/unpacked/usr/share/doc/quorvane/copyright"
  check "the copyright file is in Debian's machine-readable format" $?

  # lintian's errors fail the test; its warnings are printed for the record.
  # (It exits 1 on an error tag and 2 when it could not check at all.)
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1
  rc=$?
  grep -v 'running with root privileges' "$tmp/lintian.log" | sed 's/^/  lintian: /'
  [[ $rc -eq 0 ]] && ! grep -q '^E: ' "$tmp/lintian.log"
  check "lintian finds no error in the package" $? "exit status $rc: $(grep '^E: ' "$tmp/lintian.log")"
fi
exit $failed
