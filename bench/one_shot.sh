#!/usr/bin/env bash
# One-shot commands against a simulated hand on loopback, each paired run by run with the reference client
# (bench/one_shot_reference.cpp: the same datagrams over one blocking socket, nothing else) in the same run:
# `zarn get`, `set`, `ping` and `resources`, RUNS pairs each, and the medians of the CPU and wall ratios.
#
#   [taskset -c CPU] bench/one_shot.sh [build-dir] [runs]
#
# Pinned (by taskset around the script, which its children inherit), both programs meet the same core.
# A zarn run whose output differs from its first run's is counted as a failure, and the script ends with status 1.
# Each child is timed by bench/child_time (wall and user+system time to the microsecond): build the targets zarn,
# zarn-sim, one_shot_reference and child_time first.
set -euo pipefail
build=${1:-build}
runs=${2:-50}
zarn="$(realpath "$build/src/zarn")"
sim="$(realpath "$build/tools/zarn-sim/zarn-sim")"
reference="$(realpath "$build/bench/one_shot_reference")"
child_time="$(realpath "$build/bench/child_time")"
work="$(mktemp -d)"
source "$(dirname "$0")/../scripts/lib/quiet-sim.sh"
trap 'kill "${sim_pid:-}" 2>/dev/null; wait "${sim_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
start_quiet_sim "$work" "$sim" --type zh2
address=$sim_address

export HOME="$work/home" ZARN_TELEMETRY_NO_UPLOAD=1
mkdir -p "$HOME"

# "<wall> <cpu seconds>" of one command, to the microsecond (bench/child_time.cpp), its output in $work/out.
measure() {
  "$child_time" "$work/time" "$@" > "$work/out" 2> "$work/err"
  cat "$work/time"
}

failed=0
# The median of column COL of $work/cols.
median() {
  cut -d' ' -f"$1" "$work/cols" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# compare NAME "REFERENCE ARGS" -- ZARN ARGS
compare() {
  local name=$1 ref_args=$2
  shift 3
  : > "$work/ratios"
  for run in $(seq 1 "$runs"); do
    # shellcheck disable=SC2086
    read -r ref_wall ref_cpu < <(measure "$reference" "$address" $ref_args)
    read -r wall cpu < <(measure "$zarn" "$@" --address "$address")
    if [ "$run" = 1 ]; then cp "$work/out" "$work/first"; elif ! cmp -s "$work/out" "$work/first"; then
      echo "$name: run $run printed other output" >&2
      failed=1
    fi
    echo "$cpu $ref_cpu $wall $ref_wall" >> "$work/ratios"
  done
  # A zero anchor (a clock tick the kernel charged elsewhere) counts as 1 us.
  awk '{ print $1, $2, $3, $4, $1 / ($2 > 0 ? $2 : 1e-6), $3 / ($4 > 0 ? $4 : 1e-6) }' "$work/ratios" > "$work/cols"
  local m=()
  for col in 1 2 3 4 5 6; do m+=("$(median "$col")"); done
  awk -v name="$name" -v n="$runs" -v c="${m[0]}" -v rc="${m[1]}" -v w="${m[2]}" -v rw="${m[3]}" -v cr="${m[4]}" \
    -v wr="${m[5]}" 'BEGIN {
    printf "%-10s zarn cpu %.2f ms wall %.2f ms; reference cpu %.2f ms wall %.2f ms; ratio cpu %.2fx wall %.2fx" \
      " (medians of %d pairs)\n", name, 1000 * c, 1000 * w, 1000 * rc, 1000 * rw, cr, wr, n
  }'
}

compare get "get 4 product_sn" -- get product_sn
compare set "set 300 7" -- set sim/counter 7
compare ping "session" -- ping
compare resources "session" -- resources
exit "$failed"
