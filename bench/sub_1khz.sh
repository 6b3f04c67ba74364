#!/usr/bin/env bash
# `zarn sub` of a 1 kHz topic for about 10 s against a simulated hand on loopback: frames printed against frames
# the device sent, and the CPU time of the zarn process.
#
#   bench/sub_1khz.sh [build-dir] [seconds]
#
# The topic is the simulator's sim/ticks, whose sample n carries n: the last value printed plus one is what the
# device had sent by then, and every printed value must follow the one before.
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
zarn="$(realpath "$build/src/zarn")"
sim="$(realpath "$build/tools/zarn-sim/zarn-sim")"
work="$(mktemp -d)"
mkfifo "$work/sim"
"$sim" --type zh2 < /dev/zero > "$work/sim" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
address=""
while read -r kind value; do
  [ "$kind" = udp ] && address="$value"
  [ "$kind" = ready ] && break
done < "$work/sim"

export HOME="$work/home" ZARN_TELEMETRY_NO_UPLOAD=1
mkdir -p "$HOME"
count=$((seconds * 1000))
/usr/bin/time -f "%e %U %S" -o "$work/time" \
  "$zarn" --jsonl sub sim/ticks --count "$count" --address "$address" > "$work/out" 2> "$work/err"
read -r wall user sys < "$work/time"
printed=$(wc -l < "$work/out")
first=$(head -n 1 "$work/out")
last=$(tail -n 1 "$work/out")
gaps=$(awk 'NR > 1 && $1 != prev + 1 { n++ } { prev = $1 } END { print n + 0 }' "$work/out")
sent=$((last + 1))
echo "frames printed: $printed (values $first..$last, $gaps gaps)"
echo "frames the device sent by the last one: $sent (not printed: $((sent - printed)))"
echo "wall ${wall}s, zarn CPU ${user}s user + ${sys}s system"
awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN { printf "zarn CPU: %.1f%% of one core\n", 100 * (u + s) / w }'
