#!/usr/bin/env bash
# The Debian package, made with cpack from the build tree that the test suite
# has just tested: lintian finds nothing at any level, the binary is hardened,
# its file list, control fields and version agree with the sources, and install
# honours DESTDIR and another prefix. As root, the package's own helper formats
# and burns a loop device this test attaches; and where the package is not
# installed yet, apt-get installs it, the installed helper runs, and a purge
# leaves nothing behind. An installed copy is never touched: that step is then
# skipped, with a line saying so.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR. Exit 77 means skipped.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
need() {  # tool package
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed ($2)"; exit 77; }
}
need cpack cmake
need dpkg-shlibdeps dpkg-dev
need lintian lintian
need hardening-check devscripts
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || { echo "SKIP: $build installs under '$prefix'; a package installs under /usr"; exit 77; }

work=$(mktemp -d)
loop=""
installed=""
cleanup() {
  if [ -n "$loop" ]; then umount "$loop" 2>/dev/null || true; losetup -d "$loop" || true; fi
  if [ -n "$installed" ]; then apt-get purge -y -qq quilmora-helper >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
helper_path=usr/libexec/quilmora-helper
decoder_path=usr/libexec/quilmora-decoder

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null)
deb=$(ls "$work"/cpack/quilmora-helper_*.deb)

echo "== lintian --pedantic --display-info --fail-on error,warning,info,pedantic $(basename "$deb")"
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" \
  || fail "lintian found the tags above"
echo "lintian: no tags"

echo "== files"
dpkg-deb -c "$deb" | tee "$work/files"
expected="-rwxr-xr-x $decoder_path
-rwxr-xr-x $helper_path
-rw-r--r-- usr/share/doc/quilmora-helper/changelog.gz
-rw-r--r-- usr/share/doc/quilmora-helper/copyright
-rw-r--r-- usr/share/lintian/overrides/quilmora-helper
-rw-r--r-- usr/share/man/man8/quilmora-decoder.8.gz
-rw-r--r-- usr/share/man/man8/quilmora-helper.8.gz
-rw-r--r-- usr/share/polkit-1/actions/org.quilmora.helper.policy"
actual=$(awk '/^-/ { sub("^\\./", "", $6); print $1, $6 }' "$work/files" | LC_ALL=C sort -k 2)
[ "$actual" = "$expected" ] || fail "package files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$actual") || true)"
grep -Ev '^[-d][rwx-]{9} root/root ' "$work/files" && fail "a file not owned by root/root"

echo "== control"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
version=$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Version)
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), changelog says $version"
[ "$(field Package)" = quilmora-helper ] || fail "Package: $(field Package)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
field Recommends | grep -q pkexec || fail "Recommends lacks pkexec: $(field Recommends)"

dpkg-deb -x "$deb" "$work/root"
bin=$work/root/$helper_path
decoder=$work/root/$decoder_path
# Depends: the tools the helper runs, and exactly what dpkg-shlibdeps finds
# the two executables need (the C++ runtime among them, now that it is shared).
mkdir -p "$work/shlibdeps/debian" && touch "$work/shlibdeps/debian/control"
shlibs_of() { (cd "$work/shlibdeps" && dpkg-shlibdeps -O "$@" 2>/dev/null | sed -n 's/^shlibs:Depends=//p'); }
shlibs=$(shlibs_of "$bin" "$decoder")
[ "$(field Depends)" = "dosfstools, mount, $shlibs" ] \
  || fail "Depends: $(field Depends); expected dosfstools, mount, $shlibs"
case "$shlibs" in *libstdc++6*) ;; *) fail "the C++ runtime is not a dependency: $shlibs" ;; esac
case "$shlibs" in *libarchive13*) ;; *) fail "libarchive, which reads zip images, is not a dependency: $shlibs" ;; esac
case "$shlibs" in *libexpat1*) ;; *) fail "expat, which reads block maps, is not a dependency: $shlibs" ;; esac
# Root's executable needs none of the decoders' libraries: they are the
# children's alone.
root_shlibs=$(shlibs_of "$bin")
for lib in libarchive13 libexpat1 liblzma5 libzstd1 zlib1g libbz2-1.0 libseccomp2; do
  case "$root_shlibs" in *"$lib"*) fail "the helper itself depends on $lib: $root_shlibs" ;; esac
done

echo "== documentation and version"
cmp "$src/packaging/changelog" <(zcat "$work/root/usr/share/doc/quilmora-helper/changelog.gz") \
  || fail "packaged changelog differs from packaging/changelog"
copyright=$work/root/usr/share/doc/quilmora-helper/copyright
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "copyright is not in the machine-readable format"
# The licence paragraph, unfolded, is LICENSE from its text on.
cmp <(awk '/^License: MIT$/ { n++; next } n == 2' "$copyright" | sed 's/^ //; s/^\.$//') \
    <(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE") \
  || fail "copyright does not carry LICENSE's text"
# grep -q stops at the first match: read from a process substitution, so that
# zcat's write after it (a page of more than one read) is no failed pipeline.
for page in quilmora-helper quilmora-decoder; do
  grep -q "^\.TH .*\"quilmora-helper $version\"" <(zcat "$work/root/usr/share/man/man8/$page.8.gz") \
    || fail "manual page $page does not name version $version"
done
grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">/$helper_path</annotate>" \
  "$work/root/usr/share/polkit-1/actions/org.quilmora.helper.policy" \
  || fail "policy does not name /$helper_path"

echo "== hardening-check --nocfprotection $helper_path $decoder_path"
# Debian 12's dpkg-buildflags has no control-flow protection (-fcf-protection)
# to offer; every other check must pass.
hardening-check --nocfprotection "$decoder" || fail "the decoder executable is not hardened"
# The helper makes every system call through its one wrapper (sys.h), where
# no buffer's size is known: no call of its can be fortified, and the check
# would find none. That it is built with _FORTIFY_SOURCE is read from the
# build's own compile commands instead.
hardening-check --nocfprotection --nofortify "$bin" || fail "the helper is not hardened"
python3 - "$build/compile_commands.json" <<'PY' || fail "a source of the helper was compiled without _FORTIFY_SOURCE"
import json, sys
commands = json.load(open(sys.argv[1]))
helper = [c for c in commands if "/helper/" in c["file"]]
sys.exit(0 if helper and all("-D_FORTIFY_SOURCE=" in c["command"] for c in helper) else 1)
PY
for exe in "$bin" "$decoder"; do
  readelf -S -W "$exe" | grep -Eq ' \.comment ' && fail "$exe keeps its .comment section"
done

echo "== install honours DESTDIR and the prefix"
DESTDIR=$work/destdir cmake --install "$build" >/dev/null
[ -x "$work/destdir/$helper_path" ] || fail "DESTDIR install lacks the helper"
[ -x "$work/destdir/$decoder_path" ] || fail "DESTDIR install lacks the decoder executable"
[ -f "$work/destdir/usr/share/doc/quilmora-helper/copyright" ] || fail "DESTDIR install lacks the copyright"
cmake --install "$build" --prefix "$work/opt" >/dev/null
[ -x "$work/opt/libexec/quilmora-helper" ] || fail "--prefix install lacks the helper"
[ -x "$work/opt/libexec/quilmora-decoder" ] || fail "--prefix install lacks the decoder executable"

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: running the package's helper on a loop device needs root"
  exit 77
fi

# format, then burn --format, on a loop device, with the given helper.
run_on_loop() {
  "$1" format "$loop" || fail "$1 format failed"
  [ "$(blkid -p -o value -s TYPE "$loop")" = vfat ] || fail "not vfat after $1 format"
  fsck.fat -n "$loop" >/dev/null || fail "fsck.fat -n found errors after $1 format"
  "$1" burn "$work/image" "$loop" --format > "$work/progress" || fail "$1 burn failed"
  [ "$(tail -n 1 "$work/progress")" = PROGRESS:100 ] || fail "last progress line: $(tail -n 1 "$work/progress")"
  cmp -n $((3 << 20)) "$work/image" "$loop" || fail "device does not hold the image after $1 burn"
}
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
truncate -s 64M "$work/disk"
loop=$(losetup --find --show "$work/disk")
head -c $((3 << 20)) /dev/urandom > "$work/image"

echo "== the package's helper, unpacked, on $loop"
run_on_loop "$bin"

if dpkg-query -W -f='${Status}' quilmora-helper 2>/dev/null | grep -q "ok installed"; then
  echo "step skipped: quilmora-helper is already installed on this machine, so the package" \
       "test did not install, run and purge the package (the unpacked copy was checked instead)"
  exit 0
fi
command -v apt-get >/dev/null || { echo "step skipped: install and purge need apt-get"; exit 0; }

echo "== apt-get install, the installed helper on $loop, apt-get purge"
cp "$deb" "$work/pkg.deb"
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$work/pkg.deb" >/dev/null
cmp "$bin" "/$helper_path" || fail "installed helper differs from the package's"
run_on_loop "/$helper_path"
# A compressed image: the installed helper runs the installed decoder.
gzip -c "$work/image" > "$work/image.gz"
"/$helper_path" burn "$work/image.gz" "$loop" > "$work/progress" || fail "burn of a .gz failed"
cmp -n $((3 << 20)) "$work/image" "$loop" || fail "device does not hold the .gz's image"
man -l /usr/share/man/man8/quilmora-helper.8.gz >/dev/null 2>&1 || fail "manual page does not render"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 quilmora-helper >/dev/null
installed=""
status=$(dpkg-query -W -f='${Status}' quilmora-helper 2>/dev/null || true)
case "$status" in "" | *not-installed) ;; *) fail "after purge the package is: $status" ;; esac
for f in $(echo "$expected" | cut -d' ' -f2) usr/share/doc/quilmora-helper; do
  [ ! -e "/$f" ] || fail "/$f is left after purge"
done
echo "package installed, ran and purged"
