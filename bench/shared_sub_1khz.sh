#!/usr/bin/env bash
# `zarn sub` of the simulator's 1 kHz sim/ticks through another zarn process's bridge, against the same stream
# taken directly from a second simulator, with real zarn processes: each simulator in a network namespace of its
# own under tests/netns/with-devices.sh (a --sn connect scans, and the scan broadcasts: never on the host's
# interfaces). The owner of the first, `zarn sub sim/ticks --address <sim 1>`, shares it; the reader connects by
# serial number, its direct connect is refused by the device's one session, and it falls back to the bridge.
#
#   bench/shared_sub_1khz.sh [build-dir] [seconds]        (as root; after bench/sub_1khz.sh)
#
# Prints, for both roads, the frames printed, gaps and repeats, and the reader's CPU per frame, with the ratios.
# Exits 1 when the shared road loses or repeats a frame. ZARN_BENCH_CPUS (a taskset list) pins both readers to
# the same cores.
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/../scripts/lib/two-hands-netns.sh"
in_two_hands_netns ZARN_SHARED_SUB_INNER ZH2K0951 ZH2K0952 "$build" "$0" "$seconds"

zarn="$build/src/zarn"
read -r shared_ip direct_ip <<< "$ZARN_NETNS_DEVICE_IPS"
work="$(mktemp -d)"
owner_pid=""
trap '[ -n "$owner_pid" ] && kill -INT "$owner_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" ZARN_TELEMETRY_NO_UPLOAD=1 ZARN_NO_UPDATE_CHECK=1 NO_COLOR=1
count=$((seconds * 1000))
pin=()
[ -n "${ZARN_BENCH_CPUS:-}" ] && pin=(taskset -c "$ZARN_BENCH_CPUS")

"$zarn" sub sim/ticks --address "$shared_ip:7001" > /dev/null 2> "$work/owner.err" &
owner_pid=$!
for _ in $(seq 1 100); do grep -q "subscribed to" "$work/owner.err" && break; sleep 0.1; done
# The owner's bridge is up once a read by serial number answers.
for _ in $(seq 1 50); do "$zarn" get sim/counter --sn ZH2K0951 > /dev/null 2>&1 && break; sleep 0.3; done

# "<wall> <cpu seconds>" of one command, its output in $work/out.
measure() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "${pin[@]}" "$@" > "$work/out" 2> "$work/err"
  read -r wall user sys < "$work/time"
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
}

# "<printed> <first> <last> <gaps> <repeats>" of $work/out.
check_output() {
  awk 'NR == 1 { first = $1 } NR > 1 && $1 > prev + 1 { g++ } NR > 1 && $1 <= prev { r++ } { prev = $1 }
       END { print NR, first, prev, g + 0, r + 0 }' "$work/out"
}

read -r s_wall s_cpu < <(measure "$zarn" --jsonl sub sim/ticks --sn ZH2K0951 --count "$count")
read -r s_printed s_first s_last s_gaps s_repeats < <(check_output)
read -r d_wall d_cpu < <(measure "$zarn" --jsonl sub sim/ticks --address "$direct_ip:7001" --count "$count")
read -r d_printed d_first d_last d_gaps d_repeats < <(check_output)

echo "zarn sub sim/ticks --count $count, one after the other:"
echo "  shared (through the owner's bridge): printed $s_printed (values $s_first..$s_last), $s_gaps gaps, $s_repeats repeats"
echo "  direct (second simulator):           printed $d_printed (values $d_first..$d_last), $d_gaps gaps, $d_repeats repeats"
awk -v sw="$s_wall" -v sc="$s_cpu" -v sn="$s_printed" -v dw="$d_wall" -v dc="$d_cpu" -v dn="$d_printed" 'BEGIN {
  printf "  shared reader CPU %.2fs in %.1fs wall: %.1f%% of one core, %.1f us per frame\n", sc, sw, 100 * sc / sw, 1e6 * sc / sn
  printf "  direct reader CPU %.2fs in %.1fs wall: %.1f%% of one core, %.1f us per frame\n", dc, dw, 100 * dc / dw, 1e6 * dc / dn
  printf "  shared / direct: CPU per frame %.2fx, wall %.2fx\n", (sc / sn) / (dc / dn), sw / dw
}'
if [ "$s_printed" -ne "$count" ] || [ "$s_gaps" -ne 0 ] || [ "$s_repeats" -ne 0 ]; then
  echo "shared road FAILED: it lost or repeated frames" >&2
  exit 1
fi
echo "shared road lost and repeated nothing"
