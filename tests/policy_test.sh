#!/usr/bin/env bash
# The polkit policy as configured: valid against polkit's DTD, and one action
# per command that pkexec tells apart by the first argument, each with a
# message that says what happens to the drive and shows the command line.
# Usage: policy_test.sh POLICY HELPER_PATH. Exit 77 means skipped.
set -euo pipefail
policy=$1
helper=$2
dtd=/usr/share/polkit-1/policyconfig-1.dtd
[ -f $dtd ] || { echo "SKIP: polkit DTD not installed (polkitd)"; exit 77; }
command -v xmllint >/dev/null || { echo "SKIP: xmllint is not installed (libxml2-utils)"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

xmllint --noout --dtdvalid $dtd "$policy"
q() { xmllint --xpath "$1" "$policy" 2>/dev/null || true; }
key="annotate[@key='org.freedesktop.policykit.exec"

for field in vendor vendor_url icon_name; do
  [ -n "$(q "string(/policyconfig/$field)")" ] || fail "no $field"
done

# An action for the helper without a first argument would match every command,
# or none, depending on the order in which pkexec happens to list the actions.
[ "$(q "count(//action[$key.path']])")" = "$(q "count(//action[$key.path'] and $key.argv1']])")" ] \
  || fail "an action names the helper but not the command"

while IFS='|' read -r command words; do
  action="//action[$key.argv1']='$command']"
  [ "$(q "count($action)")" = 1 ] || fail "$command: not exactly one action"
  [ "$(q "string($action/$key.path'])")" = "$helper" ] || fail "$command: exec.path is not $helper"
  message=$(q "string($action/message)")
  # pkexec passes command_line as a detail and polkitd puts it in the message.
  [[ $message == *'$(command_line)'* ]] || fail "$command: message does not show the command line"
  [[ $message == *"$words"* ]] || fail "$command: message does not say '$words': $message"
  defaults=$(q "concat($action/defaults/allow_any, ' ', $action/defaults/allow_inactive, ' ', $action/defaults/allow_active)")
  [ "$defaults" = "no no auth_admin_keep" ] || fail "$command: defaults are $defaults"
done <<'EOF'
burn|Everything stored on the drive will be erased
format|Everything stored on the drive will be erased
verify|Nothing on the drive will be changed
check|Everything stored on the drive will be erased
backup|read everything on the drive
EOF

# burn may read any device (an image can be a drive), so it implies verify;
# nothing else implies anything.
[ "$(q "string(//action[$key.argv1']='burn']/annotate[@key='org.freedesktop.policykit.imply'])")" \
  = org.quilmora.helper.verify ] || fail "burn does not imply verify"
[ "$(q "count(//annotate[@key='org.freedesktop.policykit.imply'])")" = 1 ] || fail "more than one imply"
echo "policy: $(q "count(//action)") actions, one per command"
