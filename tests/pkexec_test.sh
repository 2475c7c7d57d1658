#!/usr/bin/env bash
# The way every real front end starts the helper: the package made from this
# build tree, installed, started through the real pkexec and polkitd by an
# unprivileged user, and followed by the example front end. A scratch user
# gets our actions through a polkit rule of its own; on a loop device this
# test attaches, the front end burns with progress and verifies, formats,
# cancels a burn by closing the pipe, and is refused a device path and a
# root-only image; with the rule gone, pkexec itself refuses (127: nobody is
# there to ask for a password). Where no system bus or polkitd runs (a
# container without systemd), they are started for the test and stopped
# after it. Everything installed, started or created is removed again; a
# quilmora-helper package that was installed before is left alone, and the
# test then skips.
# Usage: pkexec_test.sh SOURCE_DIR BUILD_DIR. Exit 77 means skipped.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "installing a package and adding a user need root"
for tool in cpack apt-get dpkg-query pkexec dbus-daemon dbus-send useradd userdel runuser losetup \
            blkid timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
polkitd=/usr/lib/polkit-1/polkitd
[ -x $polkitd ] || skip "polkitd is not installed"
/usr/bin/python3 -c "from gi.repository import GLib" 2>/dev/null || skip "python3-gi is not installed"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || skip "$build installs under '$prefix'; a package installs under /usr"
if dpkg-query -W -f='${Status}' quilmora-helper 2>/dev/null | grep -q "ok installed"; then
  skip "quilmora-helper is already installed on this machine; it is left alone, so the" \
       "helper was not tried through pkexec"
fi

work=$(mktemp -d /var/tmp/qh-pkexec.XXXXXX)
user=qhpk$$
rule=/etc/polkit-1/rules.d/10-quilmora-test-$$.rules
installed="" bus_pid="" polkitd_pid="" user_made="" loop=""
cleanup() {
  set +e
  rm -f "$rule"
  [ -n "$polkitd_pid" ] && kill "$polkitd_pid" && wait "$polkitd_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" && rm -f /run/dbus/system_bus_socket
  [ -n "$loop" ] && losetup -d "$loop"
  [ -n "$user_made" ] && userdel "$user"
  [ -n "$installed" ] && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq \
    -o DPkg::Lock::Timeout=300 quilmora-helper >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
start=$SECONDS

echo "== the package, installed"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null)
cp "$work"/cpack/quilmora-helper_*.deb "$work/pkg.deb"
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$work/pkg.deb" >/dev/null
helper=/usr/libexec/quilmora-helper
[ -x $helper ] || fail "the package did not install $helper"

echo "== the system bus and polkitd"
on_bus() {
  timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
if ! timeout 5 dbus-send --system --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
     org.freedesktop.DBus.GetId >/dev/null 2>&1; then
  mkdir -p /run/dbus
  [ -S /run/dbus/system_bus_socket ] && rm -f /run/dbus/system_bus_socket  # left by a bus that died
  bus_pid=$(dbus-daemon --system --fork --nopidfile --print-pid)
  echo "started a system bus (pid $bus_pid)"
fi
if ! on_bus org.freedesktop.PolicyKit1; then
  $polkitd --no-debug >"$work/polkitd.log" 2>&1 &
  polkitd_pid=$!
  for _ in $(seq 100); do on_bus org.freedesktop.PolicyKit1 && break; sleep 0.1; done
  on_bus org.freedesktop.PolicyKit1 || fail "polkitd did not come up: $(cat "$work/polkitd.log")"
  echo "started polkitd (pid $polkitd_pid)"
fi

echo "== user $user, granted our actions by $rule"
useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
user_made=yes
cat >"$rule" <<EOF
// Written by quilmora-helper's pkexec test, which removes it again.
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.quilmora.helper.") == 0 && subject.user == "$user") {
    return polkit.Result.YES;
  }
});
EOF

chmod 755 "$work"
cp "$src/examples/frontend.py" "$work/frontend.py"
truncate -s 256M "$work/disk"
loop=$(losetup --find --show "$work/disk")
head -c $((3 << 20)) /dev/urandom >"$work/image"
head -c $((192 << 20)) /dev/urandom >"$work/big-image"
install -m 600 "$work/image" "$work/secret"
install -m 644 /dev/null "$work/roots-file"
chmod 644 "$work/image" "$work/big-image"

# The example front end as the user, through pkexec; its output in $out.
frontend() {
  local status=0
  out=$(cd / && timeout 120 runuser -u "$user" -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
          /usr/bin/python3 "$work/frontend.py" --helper $helper "$@" 2>&1) || status=$?
  [ $status != 124 ] || fail "the front end did not end within 120 s: $*"
  return $status
}
expect() {  # status, text that must be in the output, then the front end's arguments
  local want=$1 text=$2 status=0
  shift 2
  frontend "$@" || status=$?
  [ "$status" = "$want" ] || fail "$*: exit status $status, expected $want:
$out"
  grep -qF -- "$text" <<<"$out" || fail "$*: output lacks '$text':
$out"
}

# Polkit reads its rules again when they change: wait until pkexec refuses,
# with its own text on standard error.
until_refused() {
  for _ in $(seq 50); do
    status=0
    timeout 30 runuser -u "$user" -- pkexec --disable-internal-agent $helper verify "$work/image" "$loop" \
      >"$work/out" 2>"$work/err" || status=$?
    [ $status = 127 ] && grep -qF "$1" "$work/err" && return 0
    sleep 0.2
  done
  fail "pkexec did not refuse with '$1': status $status, $(cat "$work/err")"
}

echo "== burn with progress, then verify, on $loop"
expect 0 "outcome: done" burn "$work/image" "$loop"
grep -q "^burn: 100%$" <<<"$out" || fail "burn showed no progress to 100%: $out"
grep -q "^verify: done$" <<<"$out" || fail "the burn was not verified: $out"
cmp -n $((3 << 20)) "$work/image" "$loop" || fail "$loop does not hold the image"

echo "== format"
expect 0 "outcome: done" format "$loop"
[ "$(blkid -p -o value -s TYPE "$loop")" = vfat ] || fail "not vfat after format"

echo "== check: a genuine device, erased"
expect 0 "outcome: done" check "$loop"
grep -q "^check: 100%$" <<<"$out" || fail "check showed no progress to 100%: $out"

echo "== a burn cancelled by closing the pipe"
expect 2 "burn cancelled: standard output closed" --cancel-after 1 burn "$work/big-image" "$loop"
grep -q "^outcome: cancelled$" <<<"$out" || fail "the cancel was not told as one: $out"

echo "== refused: device paths and a root-only image"
expect 1 "invalid device path: /dev/zero" format /dev/zero
expect 1 "failed to open device: open $work/roots-file: permission denied" \
  --no-verify burn "$work/image" "$work/roots-file"
expect 1 "failed to open iso: open $work/secret: permission denied" burn "$work/secret" "$loop"

echo "== pkexec refuses: a password is asked for, and nobody is there to ask"
# What an active local user meets by the policy's defaults (auth_admin_keep),
# given to this user, who has no session.
sed -i 's/polkit.Result.YES/polkit.Result.AUTH_ADMIN_KEEP/' "$rule"
until_refused "Error executing command as another user: No authentication agent found."
expect 3 "outcome: not authorised" verify "$work/image" "$loop"
grep -qF "No authentication agent found" <<<"$out" || fail "the front end hid pkexec's text: $out"

echo "== pkexec refuses: without the rule, this user may not"
rm -f "$rule"
until_refused "Error executing command as another user: Not authorized"
expect 3 "outcome: not authorised" burn "$work/image" "$loop"

echo "pkexec: every step passed in $((SECONDS - start)) s"
