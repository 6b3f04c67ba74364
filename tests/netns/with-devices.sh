#!/bin/sh
# Runs a host command in a network namespace of its own, with each device command in a further
# namespace joined to it by a veth pair. Nothing reaches the machine's real interfaces, so tests may
# broadcast here (the UDP discovery scan to 255.255.255.255:50000).
#
#   tests/netns/with-devices.sh --device 'zarn-sim --bind 0.0.0.0 --discovery-port 50000 --sn A' \
#                               --device 'zarn-sim ... --sn B' -- host-command [args...]
#
# Device i gets 10.231.i.2/24, its peer in the host namespace 10.231.i.1/24. Each device command sees
# ZARN_NETNS_IP (its own address) and ZARN_NETNS_HOST_IP; it must print a line "ready" on its
# standard output once it serves (zarn-sim does). The host command sees ZARN_NETNS_DEVICE_IPS and
# ZARN_NETNS_HOST_IPS (space-separated, in device order). The host command and each device command get a
# runtime directory of their own (XDG_RUNTIME_DIR, mode 0700): processes of one user meet through it, which
# network namespaces do not separate, so a device's processes reach the host's only over the veth pair, as
# on a network, and two runs side by side never meet. The exit status is the host command's;
# 77 (skipped) when namespaces cannot be made here. The namespaces and the device processes are
# removed on every exit.
set -u

tag="zarn$$"
host_ns="$tag-h"
devices=""
count=0
while [ $# -gt 0 ]; do
  case "$1" in
    --device) [ $# -ge 2 ] || { echo "with-devices: --device needs a command" >&2; exit 2; }
              count=$((count + 1)); eval "device_$count=\$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "with-devices: unknown argument '$1' (expected --device CMD or --)" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "with-devices: no host command after --" >&2; exit 2; }
[ "$count" -le 200 ] || { echo "with-devices: at most 200 devices" >&2; exit 2; }

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null 2>&1; then
  echo "with-devices: needs root and iproute2 to make network namespaces; skipped" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-netns.XXXXXX") || exit 1
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  for pid in $pids; do wait "$pid" 2>/dev/null; done
  i=1
  while [ "$i" -le "$count" ]; do ip netns del "$tag-d$i" 2>/dev/null; i=$((i + 1)); done
  ip netns del "$host_ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! ip netns add "$host_ns" 2>"$work/err"; then
  echo "with-devices: cannot make a network namespace ($(cat "$work/err")); skipped" >&2
  exit 77
fi
ip -n "$host_ns" link set lo up || exit 1

device_ips=""
host_ips=""
i=1
while [ "$i" -le "$count" ]; do
  ns="$tag-d$i"
  dev_ip="10.231.$i.2"
  host_ip="10.231.$i.1"
  ip netns add "$ns" || exit 1
  ip -n "$ns" link set lo up || exit 1
  # Both ends are made inside the namespaces: the veth pair never appears in the caller's.
  ip -n "$host_ns" link add "vh$i" type veth peer name "vd$i" netns "$ns" || exit 1
  ip -n "$host_ns" addr add "$host_ip/24" dev "vh$i" || exit 1
  ip -n "$ns" addr add "$dev_ip/24" dev "vd$i" || exit 1
  ip -n "$host_ns" link set "vh$i" up || exit 1
  ip -n "$ns" link set "vd$i" up || exit 1
  eval "cmd=\$device_$i"
  mkdir -m 700 "$work/run-d$i" || exit 1
  XDG_RUNTIME_DIR="$work/run-d$i" ZARN_NETNS_IP="$dev_ip" ZARN_NETNS_HOST_IP="$host_ip" \
    ip netns exec "$ns" sh -c "exec $cmd" </dev/null >"$work/device$i.out" 2>"$work/device$i.err" &
  pids="$pids $!"
  device_ips="${device_ips:+$device_ips }$dev_ip"
  host_ips="${host_ips:+$host_ips }$host_ip"
  i=$((i + 1))
done

# Every device serves before the host command starts.
i=1
while [ "$i" -le "$count" ]; do
  tries=0
  until grep -qx ready "$work/device$i.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "with-devices: device $i did not print 'ready' within 10 s:" >&2
      cat "$work/device$i.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  i=$((i + 1))
done

mkdir -m 700 "$work/run-h" || exit 1
XDG_RUNTIME_DIR="$work/run-h" ZARN_NETNS_DEVICE_IPS="$device_ips" ZARN_NETNS_HOST_IPS="$host_ips" \
  ip netns exec "$host_ns" "$@"
