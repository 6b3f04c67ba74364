#!/usr/bin/env bash
# What the links between zarn processes cost each process: one holder of a simulated ZH2 (`zarn sub sim/ticks
# --address`, which shares it) and K readers of it by serial number (`zarn sub sim/ticks --sn`, through the
# holder's bridge), and beside them P more processes that share a second device; with real zarn processes, each
# simulator in a network namespace of its own under tests/netns/with-devices.sh (a --sn connect scans, and the
# scan broadcasts: never on the host's interfaces).
#
#   bench/share_links.sh [build-dir] [K] [P]        (as root; default K = 32, P = 64)
#
# Prints the descriptors, unix-socket links and private memory of the holder and of each reader against a lone
# reader's (K = 1), and the CPU of a one-shot `zarn get sim/counter --sn` with nothing else running against the
# same command beside the K + P + 2 sharing processes. The one-shots run on the last core (ZARN_BENCH_CPUS, a
# taskset list, to choose) and the sharing processes on the others (ZARN_BENCH_SHARING_CPUS), so that what the
# one-shot pays is its own work, not a core shared with a hundred streams.
set -euo pipefail
build=$(realpath "${1:-build}")
readers=${2:-32}
others=${3:-64}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/../scripts/lib/two-hands-netns.sh"
in_two_hands_netns ZARN_SHARE_LINKS_INNER ZH2K0961 ZH2K0962 "$build" "$0" "$readers" "$others"

zarn="$build/src/zarn"
read -r ip_a ip_b <<< "$ZARN_NETNS_DEVICE_IPS"
work="$(mktemp -d)"
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" ZARN_TELEMETRY_NO_UPLOAD=1 ZARN_NO_UPDATE_CHECK=1 NO_COLOR=1
last=$(($(nproc) - 1))
pin=(taskset -c "${ZARN_BENCH_CPUS:-$last}")
sharing_pin=()
[ "$last" -gt 0 ] && sharing_pin=(taskset -c "${ZARN_BENCH_SHARING_CPUS:-0-$((last - 1))}")

# Starts `zarn sub sim/ticks <args>` in the background and waits until it streams; its pid in $started.
start_sub() {
  local tag=$1
  shift
  "${sharing_pin[@]}" "$zarn" sub sim/ticks "$@" > /dev/null 2> "$work/$tag.err" &
  started=$!
  pids+=("$started")
  for _ in $(seq 1 300); do
    grep -q "subscribed to" "$work/$tag.err" && return 0
    sleep 0.1
  done
  echo "$tag did not start streaming: $(tail -3 "$work/$tag.err")" >&2
  exit 1
}

# "<descriptors> <unix links> <private kB>" of a process.
cost_of() {
  local pid=$1
  local fds links priv
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  links=$(ss -xpn state established 2>/dev/null | grep -c "pid=$pid," || true)
  priv=$(awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }' "/proc/$pid/smaps_rollup")
  echo "$fds $links $priv"
}

# "<cpu seconds>" of one one-shot read by serial number: the mean of ten, since the kernel counts a process's CPU
# in ticks of 10 ms.
one_shot_cpu() {
  local total=0
  for _ in $(seq 1 10); do
    /usr/bin/time -f "%U %S" -o "$work/time" "${pin[@]}" "$zarn" get sim/counter --sn ZH2K0961 > /dev/null 2> "$work/get.err" ||
      { echo "the one-shot get failed: $(tail -3 "$work/get.err")" >&2; exit 1; }
    total=$(awk -v t="$total" '{ print t + $1 + $2 }' "$work/time")
  done
  awk -v t="$total" 'BEGIN { print t / 10 }'
}

start_sub holder --address "$ip_a:7001"
holder=$started
# The bridge is up once a read by serial number answers.
for _ in $(seq 1 50); do "$zarn" get sim/counter --sn ZH2K0961 > /dev/null 2>&1 && break; sleep 0.3; done
cpu_alone=$(one_shot_cpu)

start_sub lone --sn ZH2K0961
read -r lone_fds lone_links lone_priv < <(cost_of "$started")
read -r h1_fds h1_links h1_priv < <(cost_of "$holder")
reader_pids=("$started")
for i in $(seq 2 "$readers"); do
  start_sub "reader$i" --sn ZH2K0961
  reader_pids+=("$started")
done
start_sub holder_b --address "$ip_b:7001"
for i in $(seq 1 "$others"); do start_sub "other$i" --sn ZH2K0962; done
sleep 1

read -r h_fds h_links h_priv < <(cost_of "$holder")
max_fds=0 max_links=0 max_priv=0
for p in "${reader_pids[@]}"; do
  read -r f l m < <(cost_of "$p")
  [ "$f" -gt "$max_fds" ] && max_fds=$f
  [ "$l" -gt "$max_links" ] && max_links=$l
  [ "$m" -gt "$max_priv" ] && max_priv=$m
done
cpu_beside=$(one_shot_cpu)

echo "a holder of ZH2K0961 with $readers readers, beside a holder of ZH2K0962 with $others readers:"
echo "  lone reader:          $lone_fds descriptors, $lone_links links, $((lone_priv / 1024)) MB private"
echo "  holder with 1 reader: $h1_fds descriptors, $h1_links links, $((h1_priv / 1024)) MB private"
echo "  holder:               $h_fds descriptors, $h_links links, $((h_priv / 1024)) MB private"
echo "  readers, the most:    $max_fds descriptors, $max_links links, $((max_priv / 1024)) MB private" \
     "($(( (max_priv - lone_priv) / 1024 )) MB beyond the lone reader's)"
awk -v a="$cpu_alone" -v b="$cpu_beside" -v n="$((readers + others + 2))" 'BEGIN {
  printf "  one-shot zarn get --sn: %.3f s CPU alone, %.3f s beside %d sharing processes: %.2fx\n", a, b, n, b / a
}'
