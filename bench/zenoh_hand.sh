#!/usr/bin/env bash
# A hand that speaks Zenoh itself (the simulator with --zenoh-udp), in a network namespace of its own under
# tests/netns/with-devices.sh (as root): the wall and CPU time of `zarn get` by serial number and by address
# (port 7447), RUNS times each, then the threads of a `zarn sub` connected to it, by name.
#
#   bench/zenoh_hand.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
sn=ZH2K0171
if [ "${ZARN_ZENOH_HAND_INNER:-}" != 1 ]; then
  build=$(realpath "$build")
  exec "$(dirname "$0")/../tests/netns/with-devices.sh" \
    --device "$build/tools/zarn-sim/zarn-sim --bind 0.0.0.0 --discovery-port 50000 --type zh2 --sn $sn --zenoh-udp" \
    -- env ZARN_ZENOH_HAND_INNER=1 bash "$0" "$build" "$runs"
fi
zarn="$build/src/zarn"
ip=${ZARN_NETNS_DEVICE_IPS%% *}
work=$(mktemp -d)
trap 'kill "${sub_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work" ZARN_TELEMETRY_NO_UPLOAD=1 ZARN_NO_UPDATE_CHECK=1

# "<wall> <cpu>" in seconds of one command, its output discarded.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" > /dev/null 2>&1 || echo "failed: $*" >&2
  awk '{ printf "wall %.3f s cpu %.3f s\n", $1, $2 + $3 }' "$work/time"
}
for run in $(seq 1 "$runs"); do
  echo "get by serial:  $(timed "$zarn" get product_sn --sn "$sn")"
  echo "get by address: $(timed "$zarn" get product_sn --address "$ip:7447")"
done

"$zarn" sub sim/ticks --address "$ip:7447" > /dev/null 2>&1 &
sub_pid=$!
sleep 4
echo "threads of a zarn sub connected over Zenoh: $(ls "/proc/$sub_pid/task" | wc -l)"
for t in "/proc/$sub_pid/task"/*; do cat "$t/comm"; done | sort | uniq -c
