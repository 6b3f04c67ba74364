#!/bin/sh
# The viewer page benchmark (page_bench.mjs), run on demand: the simulated ZH2 (fingertips with tactile) and glove
# each in a network namespace of its own under tests/netns/with-devices.sh (`zarn viz --sn` scans, and the scan
# broadcasts: never on the host's interfaces), the browser and the empty-scene fixture in the host namespace.
#
#   tests/browser/page_bench.sh [build-dir] [seconds]        (as root)
#
# ZARN_BENCH_SCENES=empty,zh2 picks scenes by the start of their names ("empty": both anchors, idle and repainted);
# ZARN_BENCH_SCENES=long (alone or beside others) adds the long run: the tactile ZH2 page for ZARN_BENCH_LONG_MINUTES
# minutes (10 unless set), its memory, delay and frame rate minute by minute;
# ZARN_BENCH_PAGE=FILE serves that bundle of the page instead of the embedded one (another version, built by esbuild
# from its web/viewer/src/main.ts);
# ZARN_BENCH_TRACE=FILE writes a browser trace of each scene beside FILE (see page_bench.mjs).
set -eu
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
sim="$build/tools/zarn-sim/zarn-sim --bind 0.0.0.0 --discovery-port 50000 --port 7001"
ZARN_BINARY="$build/src/zarn" ZARN_VIEWER_FIXTURE="$build/tests/browser/zarn_viewer_fixture" \
ZARN_BENCH_SECONDS="${2:-30}" ZARN_CHROMIUM="${ZARN_CHROMIUM:-/usr/bin/chromium}" \
  exec "$here/../netns/with-devices.sh" \
    --device "$sim --type zh2 --sn ZH2K0031 --fingertip on --fingertip-tactile on" \
    --device "$sim --type zg1 --hand left --sn ZG1J0033" \
    -- node "$here/page_bench.mjs"
