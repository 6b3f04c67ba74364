#!/usr/bin/env bash
# `zarn sub` of a 1 kHz topic for about 10 s against a simulated hand on loopback: frames printed against frames
# the device sent, and the CPU time of the zarn process against that of the reference receiver
# (bench/sub_reference.cpp: the same stream, socket, frame codec and output line, nothing else), measured in the
# same run against the same simulator, one after the other.
#
#   bench/sub_1khz.sh [build-dir] [seconds] [runs] [udp|zenoh]
#
# With `zenoh` the simulator is a hand that speaks Zenoh itself (--zenoh-udp), in a network namespace of its own
# under tests/netns/with-devices.sh (as root): zarn reaches it by its address on port 7447 through the native Zenoh
# path. Below 2.7 that hand's UDP port hears nothing, so the reference reads the same stream from a plain hand in
# a namespace beside it. ZARN_BENCH_CPUS (a taskset list) pins both measured commands to the same cores.
#
# The topic is the simulator's sim/ticks, whose sample n carries n: the first value printed must be 0, the last
# value printed plus one is what the device had sent by then, and every printed value must follow the one before.
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
runs=${3:-3}
device=${4:-udp}
here=$(cd "$(dirname "$0")" && pwd)
case "$device" in
  udp | zenoh) ;;
  *) echo "sub_1khz.sh: unknown device '$device' (expected udp or zenoh)" >&2; exit 2 ;;
esac
if [ "$device" = zenoh ] && [ "${ZARN_SUB_INNER:-}" != 1 ]; then
  build=$(realpath "$build")
  exec "$here/../tests/netns/with-devices.sh" \
    --device "$build/tools/zarn-sim/zarn-sim --bind 0.0.0.0 --discovery-port 50000 --port 7001 --type zh2 --zenoh-udp" \
    --device "$build/tools/zarn-sim/zarn-sim --bind 0.0.0.0 --discovery-port 50000 --port 7001 --type zh2" \
    -- env ZARN_SUB_INNER=1 bash "$0" "$build" "$seconds" "$runs" zenoh
fi
zarn="$(realpath "$build/src/zarn")"
sim="$(realpath "$build/tools/zarn-sim/zarn-sim")"
reference="$(realpath "$build/bench/sub_reference")"
work="$(mktemp -d)"
if [ "$device" = zenoh ]; then
  trap 'rm -rf "$work"' EXIT
  read -r zenoh_ip plain_ip <<< "$ZARN_NETNS_DEVICE_IPS"
  address="$plain_ip:7001"
  target="$zenoh_ip:7447"
  mkdir -p "$work/run"
  chmod 700 "$work/run"
  export XDG_RUNTIME_DIR="$work/run" ZARN_NO_UPDATE_CHECK=1
else
  source "$here/../scripts/lib/quiet-sim.sh"
  trap 'kill "${sim_pid:-}" 2>/dev/null; wait "${sim_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
  start_quiet_sim "$work" "$sim" --type zh2
  address=$sim_address
  target=$sim_address
fi

export HOME="$work/home" ZARN_TELEMETRY_NO_UPLOAD=1
mkdir -p "$HOME"
pin=()
[ -n "${ZARN_BENCH_CPUS:-}" ] && pin=(taskset -c "$ZARN_BENCH_CPUS")
count=$((seconds * 1000))

# "<wall> <cpu seconds>" of one command, its output in $work/out. The shell's own timer reads to the
# millisecond, where time(1) rounds to 10 ms: a tenth of the reference's whole CPU over 10 s.
measure() {
  local TIMEFORMAT='%3R %3U %3S'
  { time "${pin[@]}" "$@" > "$work/out" 2> "$work/err"; } 2> "$work/time"
  read -r wall user sys < "$work/time"
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
}

# "<printed> <first> <last> <gaps>" of $work/out.
check_output() {
  awk 'NR == 1 { first = $1 } NR > 1 && $1 != prev + 1 { n++ } { prev = $1 } END { print NR, first, prev, n + 0 }' \
    "$work/out"
}

for run in $(seq 1 "$runs"); do
  read -r ref_wall ref_cpu < <(measure "$reference" "$address" "$count")
  read -r ref_printed ref_first ref_last ref_gaps < <(check_output)
  read -r wall cpu < <(measure "$zarn" --jsonl sub sim/ticks --count "$count" --address "$target")
  read -r printed first last gaps < <(check_output)
  sent=$((last + 1))
  echo "run $run ($device):"
  echo "  zarn: frames printed $printed (values $first..$last, $gaps gaps); device sent $sent by the last" \
    "(not printed: $((sent - printed)))"
  echo "  reference: frames printed $ref_printed (values $ref_first..$ref_last, $ref_gaps gaps)"
  awk -v w="$wall" -v c="$cpu" -v n="$printed" -v rw="$ref_wall" -v rc="$ref_cpu" -v rn="$ref_printed" 'BEGIN {
    printf "  zarn CPU %.3fs in %.1fs wall: %.1f%% of one core, %.1f us per frame\n", c, w, 100 * c / w, 1e6 * c / n
    printf "  reference CPU %.3fs in %.1fs wall: %.1f%% of one core, %.1f us per frame\n", rc, rw, 100 * rc / rw,
      1e6 * rc / rn
    printf "  zarn / reference CPU per frame: %.2fx\n", (c / n) / (rc / rn)
  }'
done
