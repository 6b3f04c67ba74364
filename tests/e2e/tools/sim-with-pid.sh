#!/bin/sh
# Writes this process's id to a file, then becomes the given command: a test in another network namespace (the
# same process namespace) can then end the device it runs, as a power cut would.
#
#   sim-with-pid.sh PID_FILE COMMAND [ARGS...]
set -eu
echo $$ >"$1"
shift
exec "$@"
