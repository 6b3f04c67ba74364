#!/usr/bin/env bash
# What a shared 1 kHz topic costs as its readers grow: a holder, `zarn sub sim/ticks --address <sim>`, shares the
# simulator's stream through its bridge, and K readers, `zarn sub sim/ticks --sn <serial>`, take it from there,
# for K = 0 (the holder alone, the anchor of the run), 1, 4, 16, 32. The simulator runs in a network namespace of
# its own under tests/netns/with-devices.sh (a --sn connect scans, and the scan broadcasts: never on the host's
# interfaces); holder and readers meet over loopback inside the host namespace.
#
#   bench/shared_fanout.sh [build-dir] [seconds] [readers...]        (as root)
#
# For each K, after every reader prints, it measures for [seconds] (default 10) the CPU time per frame of the
# holder and of each reader (the sum of their threads' run time over the frames each printed in the window), and
# prints the descriptors and private memory (Private_Clean + Private_Dirty) of every process. Each reader's output
# is checked at the end: every value follows the one before. It ends with the holder's cost of the first reader and
# of each further one, against the anchor, and beside them what bench/fanout_reference (the same sample written to
# K sleeping readers' Unix sockets, nothing else) costs on this host at each K, measured in the same run: the
# floor that the kernel's copy and wake-up of each reader sets. Exits 1 when a reader lost or repeated a frame.
# ZARN_BENCH_CPUS (a taskset list) pins the holder; ZARN_BENCH_READER_CPUS pins the readers.
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-10}
shift $(($# > 2 ? 2 : $#))
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(0 1 4 16 32)
here=$(cd "$(dirname "$0")" && pwd)

if [ "${ZARN_FANOUT_INNER:-}" != 1 ]; then
  exec "$here/../tests/netns/with-devices.sh" \
    --device "$build/tools/zarn-sim/zarn-sim --bind 0.0.0.0 --discovery-port 50000 --port 7001 --type zh2 --sn ZH2K0951" \
    -- env ZARN_FANOUT_INNER=1 bash "$0" "$build" "$seconds" "${stages[@]}"
fi

zarn="$build/src/zarn"
read -r sim_ip <<< "$ZARN_NETNS_DEVICE_IPS"
work="$(mktemp -d)"
holder=""
readers=()
stop_readers() {
  local p
  for p in "${readers[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${readers[@]}"; do wait "$p" 2>/dev/null || true; done
  readers=()
}
trap 'stop_readers; [ -n "$holder" ] && kill -INT "$holder" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" ZARN_TELEMETRY_NO_UPLOAD=1 ZARN_NO_UPDATE_CHECK=1 NO_COLOR=1
holder_pin=() reader_pin=()
[ -n "${ZARN_BENCH_CPUS:-}" ] && holder_pin=(taskset -c "$ZARN_BENCH_CPUS")
[ -n "${ZARN_BENCH_READER_CPUS:-}" ] && reader_pin=(taskset -c "$ZARN_BENCH_READER_CPUS")

# Nanoseconds on a CPU, all threads of the process together.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
lines() { wc -l < "$1"; }
fds() { ls /proc/"$1"/fd | wc -l; }
private_kb() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }' /proc/"$1"/smaps_rollup; }

"${holder_pin[@]}" "$zarn" --jsonl sub sim/ticks --address "$sim_ip:7001" > "$work/holder.out" 2> "$work/holder.err" &
holder=$!
for _ in $(seq 1 100); do [ -s "$work/holder.out" ] && break; sleep 0.1; done
# The bridge is up once a read by serial number answers.
for _ in $(seq 1 50); do "$zarn" get sim/counter --sn ZH2K0951 > /dev/null 2>&1 && break; sleep 0.3; done

printf '%-8s %-7s %12s %12s %6s %12s\n' readers process "us/frame" frames fds "private kB"
declare -A holder_us reference_us
lost=0
for k in "${stages[@]}"; do
  for i in $(seq 1 "$k"); do
    "${reader_pin[@]}" "$zarn" --jsonl sub sim/ticks --sn ZH2K0951 > "$work/r$i.out" 2> "$work/r$i.err" &
    readers+=($!)
  done
  for i in $(seq 1 "$k"); do
    for _ in $(seq 1 300); do [ -s "$work/r$i.out" ] && break; sleep 0.1; done
    [ -s "$work/r$i.out" ] || { echo "reader $i printed nothing:" >&2; cat "$work/r$i.err" >&2; exit 1; }
  done
  sleep 1  # past the readers' start
  procs=("$holder" "${readers[@]}")
  outs=("$work/holder.out")
  for i in $(seq 1 "$k"); do outs+=("$work/r$i.out"); done
  c0=() n0=()
  for j in "${!procs[@]}"; do c0+=("$(cpu_ns "${procs[$j]}")"); n0+=("$(lines "${outs[$j]}")"); done
  sleep "$seconds"
  for j in "${!procs[@]}"; do
    c1=$(cpu_ns "${procs[$j]}")
    n1=$(lines "${outs[$j]}")
    name=$([ "$j" = 0 ] && echo holder || echo "reader$j")
    us=$(awk -v c="$((c1 - c0[j]))" -v n="$((n1 - n0[j]))" 'BEGIN { printf "%.1f", (n > 0 ? c / n / 1000 : 0) }')
    [ "$j" = 0 ] && holder_us[$k]=$us
    printf '%-8s %-7s %12s %12s %6s %12s\n' "$k" "$name" "$us" "$((n1 - n0[j]))" "$(fds "${procs[$j]}")" "$(private_kb "${procs[$j]}")"
  done
  stop_readers
  reference_us[$k]=$("${holder_pin[@]}" "$build/bench/fanout_reference" "$k" "$seconds" | awk '{ print $3 }')
  for i in $(seq 1 "$k"); do
    # Every printed value follows the one before.
    read -r printed gaps repeats < <(awk 'NR > 1 && $1 > prev + 1 { g++ } NR > 1 && $1 <= prev { r++ } { prev = $1 }
                                         END { print NR, g + 0, r + 0 }' "$work/r$i.out")
    if [ "$gaps" -ne 0 ] || [ "$repeats" -ne 0 ]; then
      echo "reader $i of $k: $printed printed, $gaps gaps, $repeats repeats" >&2
      lost=1
    fi
  done
done

base=${holder_us[0]:-}
if [ -n "$base" ]; then
  echo "holder alone: $base us a frame (reference alone: ${reference_us[0]} us)"
  for k in "${stages[@]}"; do
    [ "$k" = 0 ] && continue
    awk -v k="$k" -v b="$base" -v h="${holder_us[$k]}" -v one="${holder_us[1]:-}" \
        -v rb="${reference_us[0]}" -v r="${reference_us[$k]}" 'BEGIN {
      line = sprintf("  %d readers: %.1f us a frame, +%.1f over the holder alone", k, h, h - b)
      if (k > 1 && one != "") line = line sprintf(", +%.1f per reader past the first", (h - one) / (k - 1))
      print line sprintf(" (reference: +%.1f, +%.1f per reader)", r - rb, (r - rb) / k)
    }'
  done
fi
[ "$lost" = 0 ] && echo "no reader lost or repeated a frame" || { echo "readers lost or repeated frames" >&2; exit 1; }
