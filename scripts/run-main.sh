#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs the main job: the
# road of one activation through ryxservice (simulated device server, driver
# stand-in, the service, one port activated, a bulk echo through it, the
# device plugged out, everything stopped), each step printed. Needs root:
# the road runs in namespaces of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
dir="$top/build"
bash "$top/scripts/build.sh" "$dir"
exec "$dir/tests/service/tst_ryxservice" road
