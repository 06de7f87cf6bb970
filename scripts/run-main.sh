#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs the main job: the
# road from a command line to a working USB device with ryxm (simulated
# device server, driver stand-in and ryxservice; getlist, activate, state, a
# bulk echo through the activated device, deactivate, state), each step
# printed. Needs root: the road runs in namespaces of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
dir="$top/build"
bash "$top/scripts/build.sh" "$dir"
exec "$dir/tests/cli/tst_ryxmroad" road
