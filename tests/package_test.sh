#!/usr/bin/env bash
# The Debian package, built the way a maintainer would from a clean configure:
# its file list and control fields, install with DESTDIR and with another
# prefix, and (as root) apt-get install followed by the installed helper
# formatting and burning a loop device it attaches itself.
# Exit 77 means skipped.
set -euo pipefail
src=$(cd "$1" && pwd)
for t in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$t" >/dev/null || { echo "SKIP: $t is not installed (dpkg-dev)"; exit 77; }
done

work=$(mktemp -d)
loop=""
installed=""
cleanup() {
  if [ -n "$loop" ]; then umount "$loop" 2>/dev/null || true; losetup -d "$loop" || true; fi
  if [ -n "$installed" ]; then apt-get purge -y -qq quilmora-helper >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/quilmora-helper_*.deb)

echo "== files"
dpkg-deb -c "$deb" | tee "$work/files"
expect_file() {  # mode path
  grep -Eq "^$1 root/root .* \./$2\$" "$work/files" || fail "package lacks $1 $2"
}
expect_file -rwxr-xr-x usr/libexec/quilmora-helper
expect_file -rw-r--r-- usr/share/polkit-1/actions/org.quilmora.helper.policy
expect_file -rw-r--r-- usr/share/man/man8/quilmora-helper.8.gz
[ "$(grep -c '^-' "$work/files")" = 3 ] || fail "package holds files beyond the three expected"

echo "== control"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quilmora-helper ] || fail "Package: $(field Package)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
for dep in dosfstools mount libc6; do
  field Depends | tr ',' '\n' | grep -Eq "^ *$dep( |$)" || fail "Depends lacks $dep: $(field Depends)"
done
field Recommends | grep -q pkexec || fail "Recommends lacks pkexec: $(field Recommends)"

echo "== policy names the installed path"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/polkit-1/actions/org.quilmora.helper.policy \
  > "$work/policy"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/quilmora-helper</annotate>' \
  "$work/policy" || fail "policy does not name /usr/libexec/quilmora-helper"
grep -q '<allow_active>auth_admin_keep</allow_active>' "$work/policy" || fail "policy defaults"

echo "== install honours DESTDIR and the prefix"
DESTDIR=$work/destdir cmake --install "$work/build" >/dev/null
[ -x "$work/destdir/usr/libexec/quilmora-helper" ] || fail "DESTDIR install lacks the helper"
[ -f "$work/destdir/usr/share/man/man8/quilmora-helper.8.gz" ] || fail "DESTDIR install lacks the manual"
cmake --install "$work/build" --prefix "$work/opt" >/dev/null
[ -x "$work/opt/libexec/quilmora-helper" ] || fail "--prefix install lacks the helper"

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
  echo "SKIP: installing the package and running it needs root and apt-get"
  exit 77
fi
if dpkg-query -W -f='${Status}' quilmora-helper 2>/dev/null | grep -q "ok installed"; then
  echo "SKIP: quilmora-helper is already installed on this machine; not replacing it"
  exit 77
fi

echo "== apt-get install, then the installed helper on a loop device"
cp "$deb" "$work/pkg.deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$work/pkg.deb" >/dev/null
installed=yes
helper=/usr/libexec/quilmora-helper
truncate -s 64M "$work/disk"
loop=$(losetup --find --show "$work/disk")
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

"$helper" format "$loop" || fail "format failed"
[ "$(blkid -p -o value -s TYPE "$loop")" = vfat ] || fail "not vfat after format"
fsck.fat -n "$loop" >/dev/null || fail "fsck.fat -n found errors"

head -c $((3 << 20)) /dev/urandom > "$work/image"
"$helper" burn "$work/image" "$loop" --format > "$work/progress" || fail "burn failed"
[ "$(tail -n 1 "$work/progress")" = PROGRESS:100 ] || fail "last progress line: $(tail -n 1 "$work/progress")"
cmp -n $((3 << 20)) "$work/image" "$loop" || fail "device does not hold the image"
man -l /usr/share/man/man8/quilmora-helper.8.gz >/dev/null 2>&1 || man -w quilmora-helper >/dev/null \
  || fail "manual page does not render"
echo "package installed and ran"
