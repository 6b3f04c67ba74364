# Sourced by the scripts that measure zarn against a simulated device.
#
#   start_quiet_sim <work-dir> <zarn-sim> [simulator arguments...]
#
# Starts the simulator with its command input open and silent: the shell holds the write end (descriptor 3) and
# never writes. At the end of its input the simulator would stop, and an endless input such as /dev/zero keeps a
# core busy reading it. Returns once the simulator says it is ready, with sim_pid and sim_address (its UDP
# address) set; the caller's exit trap stops it.
start_quiet_sim() {
  local work=$1 sim=$2 kind value
  shift 2
  mkfifo "$work/sim" "$work/commands"
  exec 3<> "$work/commands"
  "$sim" "$@" < "$work/commands" > "$work/sim" &
  sim_pid=$!
  sim_address=""
  while read -r kind value; do
    [ "$kind" = udp ] && sim_address="$value"
    [ "$kind" = ready ] && break
  done < "$work/sim"
}
