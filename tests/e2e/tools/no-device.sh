#!/bin/sh
# Stands at the far end of a link that has no device: tests/netns/with-devices.sh then makes the link (one more
# interface in the host's namespace) and waits for this "ready" as for a device's.
echo ready
exec sleep 86400
