#!/bin/sh
# The README's main job (scripts/demo) as a user sees it: the scan finds the simulated glove and hand, then five
# raw IMU frames and five frames of the hand joint angles the glove's pipeline computes. As root it runs both
# branches of the script: the scan between network namespaces, and (as an unprivileged user) the loopback one.
#
#   tests/e2e/demo_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
here=$(dirname "$0")
demo="$here/../../scripts/demo"
work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-demo.XXXXXX") || exit 1
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "demo_test ($1): $2" >&2
  failed=1
}

# $1: the case's name, $2: the output; $3: whether the scan ran.
check() {
  name=$1
  out=$2
  if [ "$3" = scan ]; then
    grep -q "found 2 device(s)" "$out" || fail "$name" "the scan did not list both devices"
    grep -q "ZG1J0001" "$out" && grep -q "ZH2K0002" "$out" || fail "$name" "a device's serial number is missing"
  fi
  for topic in imu_raw/palm hand_joint_angles; do
    # The frames printed after the topic's subscription line, up to the next blank line.
    frames=$(sed -n "\#^subscribed to '$topic'#,/^\$/p" "$out" | grep -c '^\[[0-9]*\] {')
    [ "$frames" = 5 ] || fail "$name" "$frames frames of $topic, not 5"
  done
  angles=$(sed -n "\#^subscribed to 'hand_joint_angles'#,/^\$/p" "$out" | grep -c '^\[[0-9]*\] {"fingers":\[{"angles":')
  [ "$angles" = 5 ] || fail "$name" "the hand_joint_angles frames do not hold the fingers' angles"
  [ "$failed" = 0 ] || sed 's/^/  | /' "$out" >&2
}

run() {
  name=$1
  shift
  home="$work/$name"
  mkdir -p "$home" && chmod 777 "$home"
  "$@" env HOME="$home" "$demo" "$build" > "$work/$name.out" 2>&1
  status=$?
  [ "$status" = 0 ] || fail "$name" "scripts/demo exited with $status"
}

if [ "$(id -u)" = 0 ] && command -v ip > /dev/null 2>&1; then
  run scan
  check scan "$work/scan.out" scan
  if command -v setpriv > /dev/null 2>&1; then
    run loopback setpriv --reuid=65534 --regid=65534 --clear-groups
    check loopback "$work/loopback.out" no-scan
  fi
else
  run loopback
  check loopback "$work/loopback.out" no-scan
fi
exit "$failed"
