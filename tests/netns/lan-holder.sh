#!/bin/sh
# A device command for tests/netns/with-devices.sh: a simulated hand on this namespace's loopback only (no
# other namespace reaches it directly), held by a zarn that shares it as the configuration file CONFIG
# (ZARN_ZENOH_CONFIG) says. Prints "ready" once the holder's bridge answers a read by serial number.
#
#   lan-holder.sh ZARN ZARN_SIM SN CONFIG
set -u
zarn=$1 sim=$2 sn=$3 config=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-lan-holder.XXXXXX") || exit 1
sim_pid="" holder_pid=""
trap 'kill $holder_pid $sim_pid 2>/dev/null; wait; rm -rf "$work"' EXIT
trap 'exit 0' TERM INT
mkdir -p "$work/home"
export HOME="$work/home" ZARN_TELEMETRY_NO_UPLOAD=1 ZARN_NO_UPDATE_CHECK=1 NO_COLOR=1

# Waits up to 10 s for a condition (a command), polling it.
wait_for() {
  tries=0
  until "$@" >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || { echo "lan-holder: timed out waiting for: $*" >&2; exit 1; }
    sleep 0.1
  done
}

"$sim" --bind 127.0.0.1 --port 7001 --discovery-port 50000 --type zh2 --sn "$sn" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
wait_for grep -qx ready "$work/sim.out"
ZARN_ZENOH_CONFIG="$config" "$zarn" sub sim/ticks --address 127.0.0.1:7001 >/dev/null 2>"$work/holder.err" &
holder_pid=$!
wait_for grep -q "subscribed to" "$work/holder.err"
wait_for "$zarn" get sim/counter --sn "$sn"
echo ready
wait $holder_pid
echo "lan-holder: the holder ended: $(cat "$work/holder.err")" >&2
