#!/bin/bash
# Runs a test in a network namespace of its own with only the loopback
# interface up, so that whatever its fixtures address stays on this machine,
# and in a mount namespace of its own, where it may lay a copy over /etc:
#   bash netns-session.sh -- ./tst_selectionlist
set -euo pipefail
[ "${1:-}" = "--" ] && shift
exec unshare --net --mount --propagation private bash -c 'ip link set lo up && exec "$@"' netns-session "$@"
