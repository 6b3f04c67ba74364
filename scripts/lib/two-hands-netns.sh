# Sourced by the shared-road bench scripts: runs the calling script again inside network namespaces with two
# simulated ZH2 hands, each in a namespace of its own under tests/netns/with-devices.sh (a --sn connect scans,
# and the scan broadcasts: never on the host's interfaces). Inside, the variable named INNER is 1 and
# ZARN_NETNS_DEVICE_IPS holds the two hands' addresses, in order; there the call returns at once.
#
#   in_two_hands_netns INNER SN1 SN2 BUILD SCRIPT [ARGS...]      (runs: bash SCRIPT BUILD ARGS...)
in_two_hands_netns() {
  local inner=$1 sn1=$2 sn2=$3 build=$4 script=$5
  shift 5
  [ "${!inner:-}" = 1 ] && return 0
  local sim="$build/tools/zarn-sim/zarn-sim --bind 0.0.0.0 --discovery-port 50000 --port 7001 --type zh2"
  exec "$(dirname "${BASH_SOURCE[0]}")/../../tests/netns/with-devices.sh" \
    --device "$sim --sn $sn1" --device "$sim --sn $sn2" \
    -- env "$inner=1" bash "$script" "$build" "$@"
}
