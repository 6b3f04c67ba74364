#!/usr/bin/env bash
# The memory of a long `zarn record teleop`: a glove and a ZH2 simulated on loopback, held and shared by
# tools/zarn-teleop-peer at 100 Hz, recorded for SECONDS in a network namespace of its own (tests/netns/with-devices.sh,
# as root) so that nothing is scanned beyond it. Prints the recorder's resident size every INTERVAL seconds, then
# its growth over the last two thirds of the run (the first third is the warm-up: buffers, rings, code pages).
#
#   bench/record_teleop_rss.sh [build-dir] [seconds] [interval]     # 1800 60: the 30-minute figure
set -euo pipefail
build=${1:-build}
seconds=${2:-300}
interval=${3:-30}
if [ "${ZARN_TELEOP_RSS_INNER:-}" != 1 ]; then
  build=$(realpath "$build")
  exec "$(dirname "$0")/../tests/netns/with-devices.sh" \
    -- env ZARN_TELEOP_RSS_INNER=1 bash "$0" "$build" "$seconds" "$interval"
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" ZARN_TELEMETRY_DISABLE=1 ZARN_NO_UPDATE_CHECK=1 NO_COLOR=1
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

"$build/tools/zarn-sim/zarn-sim" --type zg1 --sn ZG1J0301 --port 7101 > "$work/glove.out" 2>&1 &
pids+=($!)
"$build/tools/zarn-sim/zarn-sim" --type zh2 --sn ZH2K0302 --port 7102 > "$work/hand.out" 2>&1 &
pids+=($!)
sleep 1
# The peer reads its control lines from standard input: a sleep keeps it open for the whole run.
sleep $((seconds + 120)) | "$build/tools/zarn-teleop-peer/zarn-teleop-peer" --glove 127.0.0.1:7101 \
  --hand 127.0.0.1:7102 --rate 100 > "$work/peer.out" 2> "$work/peer.err" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/peer.out" && break; sleep 0.2; done
grep -q ready "$work/peer.out" || { echo "the teleoperation peer did not start:" >&2; cat "$work/peer.err" >&2; exit 1; }

"$build/src/zarn" --jsonl record teleop > "$work/record.out" 2> "$work/record.err" &
recorder=$!
pids+=("$recorder")
for _ in $(seq 300); do grep -q '"event":"started"' "$work/record.out" && break; sleep 0.1; done
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$recorder/status"; }
declare -A at
for t in $(seq 0 "$interval" "$seconds"); do
  [ "$t" = 0 ] || sleep "$interval"
  kill -0 "$recorder" 2>/dev/null || { echo "record teleop ended early:" >&2; tail -5 "$work/record.err" >&2; exit 1; }
  at[$t]=$(rss_kb)
  echo "$t s: ${at[$t]} kB"
done
from=$(( (seconds / 3) / interval * interval ))
echo "growth over the last $((seconds - from)) s: $(( at[$seconds] - at[$from] )) kB (from ${at[$from]} kB at $from s)"
kill -INT "$recorder"
wait "$recorder" || true
tail -1 "$work/record.out"
