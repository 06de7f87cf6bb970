#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
dir="$top/build"
bash "$top/scripts/build.sh" "$dir"
cd "$dir"
ctest --output-on-failure --parallel "$(nproc)"
