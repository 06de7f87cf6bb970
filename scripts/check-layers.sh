#!/usr/bin/env bash
# Fails when a core library includes a header of a library at or above its
# own layer: util <- net <- records <- protocol <- {local, driver}.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
rank() {
    case "$1" in
    util) echo 0 ;; net) echo 1 ;; records) echo 2 ;; protocol) echo 3 ;;
    local | driver) echo 4 ;;
    *) echo "check-layers: no layer for core/$1" >&2; exit 1 ;;
    esac
}
bad=0
while IFS= read -r hit; do
    file=${hit%%:*}
    own=$(echo "$file" | cut -d/ -f2)
    other=$(echo "$hit" | sed -E 's#.*<core/([a-z]+)/.*#\1#')
    [ "$own" = "$other" ] && continue
    if [ "$(rank "$other")" -ge "$(rank "$own")" ]; then
        echo "check-layers: $hit" >&2
        bad=1
    fi
done < <(grep -rnE '^#include <core/[a-z]+/' core --include='*.h' --include='*.cpp')
[ "$bad" -eq 0 ] && echo "check-layers: every core include points down"
exit "$bad"
