#!/usr/bin/env bash
# Memory of a long shared `sub` against the direct road: a holder, `zarn sub sim/ticks --address <sim 1>`, a
# reader through its bridge, `zarn sub sim/ticks --sn <serial 1>`, and a direct reader of a second simulator,
# each printing to /dev/null, with the anonymous resident memory (RssAnon: the heap, stacks and buffers, without
# the program's own pages, which the page cache drops and reloads as the host's memory runs short) of each every
# minute, and its growth from the first minute to the last. The simulators run in network namespaces of their own under tests/netns/with-devices.sh
# (a --sn connect scans, and the scan broadcasts: never on the host's interfaces).
#
#   bench/shared_memory.sh [build-dir] [minutes]        (as root; default 10 minutes)
set -euo pipefail
build=$(realpath "${1:-build}")
minutes=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/../scripts/lib/two-hands-netns.sh"
in_two_hands_netns ZARN_SHARED_MEMORY_INNER ZH2K0951 ZH2K0952 "$build" "$0" "$minutes"

zarn="$build/src/zarn"
read -r shared_ip direct_ip <<< "$ZARN_NETNS_DEVICE_IPS"
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" ZARN_TELEMETRY_NO_UPLOAD=1 ZARN_NO_UPDATE_CHECK=1 NO_COLOR=1

"$zarn" sub sim/ticks --address "$shared_ip:7001" > /dev/null 2> "$work/holder.err" &
pids+=($!)
for _ in $(seq 1 100); do grep -q "subscribed to" "$work/holder.err" && break; sleep 0.1; done
for _ in $(seq 1 50); do "$zarn" get sim/counter --sn ZH2K0951 > /dev/null 2>&1 && break; sleep 0.3; done
"$zarn" sub sim/ticks --sn ZH2K0951 > /dev/null 2> "$work/reader.err" &
pids+=($!)
"$zarn" sub sim/ticks --address "$direct_ip:7001" > /dev/null 2> "$work/direct.err" &
pids+=($!)
names=(holder reader direct)

rss() { awk '/^RssAnon:/ { print $2 }' /proc/"$1"/status; }
printf '%-7s %10s %10s %10s\n' minute "holder kB" "reader kB" "direct kB"
declare -A first last
for m in $(seq 0 "$minutes"); do
  [ "$m" -gt 0 ] && sleep 60
  line=$(printf '%-7s' "$m")
  for j in 0 1 2; do
    kb=$(rss "${pids[$j]}")
    [ "$m" = 1 ] && first[$j]=$kb
    last[$j]=$kb
    line+=$(printf ' %10s' "$kb")
  done
  echo "$line"
done
if [ "$minutes" -ge 2 ]; then
  for j in 0 1 2; do
    echo "${names[$j]}: $(( last[$j] - first[$j] )) kB from minute 1 to minute $minutes"
  done
fi
