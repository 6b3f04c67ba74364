#!/bin/sh
# Runs zarn-sim with its standard input on a named pipe, so that a test in another network namespace can send it
# commands (`wear hold pinch_index`) by writing lines there. The pipe is opened for reading and writing, so the
# simulator neither blocks at start nor sees an end when a writer closes it.
#
#   sim-with-commands.sh PIPE ZARN_SIM [ARGS...]
set -eu
pipe=$1
shift
[ -p "$pipe" ] || mkfifo "$pipe"
exec "$@" <>"$pipe"
