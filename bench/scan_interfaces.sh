#!/usr/bin/env bash
# The discovery scan on a host with many network interfaces: LINKS veth links under tests/netns/with-devices.sh (as
# root), a simulated ZH2 behind every fifth of them, the others ending in nothing. Prints the wall time of
# `zarn devices` RUNS times and how many devices it listed; with an anchor zarn (another build's binary), both are
# timed in turn in the same namespaces.
#
#   bench/scan_interfaces.sh [build-dir] [links] [runs] [anchor-zarn]
set -euo pipefail
build=${1:-build}
links=${2:-20}
runs=${3:-5}
anchor=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
if [ "${ZARN_SCAN_BENCH_INNER:-}" != 1 ]; then
  build=$(realpath "$build")
  [ -z "$anchor" ] || anchor=$(realpath "$anchor")
  devices=()
  for link in $(seq 1 "$links"); do
    if [ $((link % 5)) = 1 ]; then
      devices+=(--device "$build/tools/zarn-sim/zarn-sim --bind 0.0.0.0 --discovery-port 50000 --port 7001 --type zh2 --sn ZH2K$((1000 + link))")
    else
      devices+=(--device "$here/../tests/e2e/tools/no-device.sh")
    fi
  done
  exec "$here/../tests/netns/with-devices.sh" "${devices[@]}" \
    -- env ZARN_SCAN_BENCH_INNER=1 bash "$0" "$build" "$links" "$runs" "$anchor"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" ZARN_TELEMETRY_DISABLE=1 ZARN_NO_UPDATE_CHECK=1

# "wall <s> s, <n> devices" of one `zarn devices`.
timed() {
  /usr/bin/time -f "%e" -o "$work/time" "$1" --json devices > "$work/out" 2>/dev/null || echo "failed: $1" >&2
  echo "wall $(cat "$work/time") s, $(grep -o '"sn"' "$work/out" | wc -l) devices"
}
echo "$links interfaces, $(( (links + 4) / 5 )) devices"
for run in $(seq 1 "$runs"); do
  echo "zarn:   $(timed "$build/src/zarn")"
  [ -z "$anchor" ] || echo "anchor: $(timed "$anchor")"
done
