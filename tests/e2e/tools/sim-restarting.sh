#!/bin/sh
# Runs the command again each time it ends, as a device that restarts after a power cut; the running one's
# process id is in PID_FILE, so that a test (in another network namespace, the same process namespace) can end it.
#
#   sim-restarting.sh PID_FILE COMMAND [ARGS...]
set -u
pid_file=$1
shift
trap 'kill "$(cat "$pid_file")" 2>/dev/null; exit 0' TERM INT
while :; do
  "$@" &
  echo $! >"$pid_file"
  wait $!
  sleep 0.2
done
