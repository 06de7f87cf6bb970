#!/usr/bin/env bash
# Starts the main job's programs (the simulated device server, the driver
# stand-in and ryxservice -e) with their settings in a temporary folder,
# then ryxmanager against them on the current X display, and stops them all
# when the manager ends; the manager's exit code is the script's.
#   scripts/run-manager.sh [--build-dir DIR] [--uid N] [--list] [--again]
#                          [--server-version MAJ.MIN.PATCH] [--setting KEY=VALUE]...
#                          [manager arguments...]
# --uid runs the manager as that user (through setpriv), the others as the
# caller. --list puts the simulated device server into the global selection
# list, so that a user who may not edit the list still gets a window.
# --again starts the manager once more after it ended with 0, against the
# same programs and settings, to see what it kept. --server-version is the
# version the simulated server reports (what it offers depends on it).
# --setting puts a key into the system settings file (e.g. updateHost=HOST:PORT,
# options/certVerification=true). The ports are free ones, so it runs beside a
# service of the host.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-dev"
uid=
list=
again=
devserver_args=()
settings=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --uid) uid=$2; shift 2 ;;
    --list) list=1; shift ;;
    --again) again=1; shift ;;
    --server-version) devserver_args+=(--version "$2"); shift 2 ;;
    --setting) settings+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
    esac
done
if [ -z "${DISPLAY:-}" ]; then
    echo "run-manager: no X display (DISPLAY is empty)" >&2
    exit 2
fi
for program in platform/devserver/ryxdevserver platform/vhci/ryxvhci service/ryxservice manager/ryxmanager; do
    if [ ! -x "$build/$program" ]; then
        echo "run-manager: $build/$program is missing; build first (cmake --build $build)" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ryx-manager.XXXXXX")
chmod 0755 "$work"
pids=()
manager_pid=
stop() {
    local pid
    [ -n "$manager_pid" ] && kill "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
request_port=$(free_port)
notification_port=$(free_port)

mkdir -p "$work/system/KVX Systems GmbH" "$work/user" "$work/run" "$work/config" "$work/units"
cat >"$work/system/KVX Systems GmbH/KVX RYX Manager.conf" <<CONF
[options]
requestSrvPort=$request_port
notificationSrvPort=$notification_port
CONF
for setting in "${settings[@]}"; do
    printf '[General]\n%s\n' "$setting" >>"$work/system/KVX Systems GmbH/KVX RYX Manager.conf"
done
chmod -R a+rX "$work/system"
export XDG_CONFIG_DIRS="$work/system"
export XDG_CONFIG_HOME="$work/user"
export RYX_VHCI_SOCKET="$work/vhci.sock"
export RYX_SERVICE_RUNTIME_DIR="$work/run"
export RYX_SERVICE_CONFIG_DIR="$work/config"
export RYX_SYSTEMD_UNIT_DIR="$work/units"
export RYX_MANAGER_DATA_DIR="$build/manager"
export RYX_DOC_DIR="${RYX_DOC_DIR:-$top/share/doc}"

# Each program says its first line once it listens.
first_line() {
    local file=$1 seconds=20
    while [ "$seconds" -gt 0 ]; do
        [ -s "$file" ] && { head -n 1 "$file"; return 0; }
        sleep 1
        seconds=$((seconds - 1))
    done
    return 1
}

"$build/platform/vhci/ryxvhci" --socket "$RYX_VHCI_SOCKET" >"$work/vhci.log" 2>&1 &
pids+=($!)
first_line "$work/vhci.log" >/dev/null || { echo "run-manager: ryxvhci did not start" >&2; cat "$work/vhci.log" >&2; exit 1; }
"$build/platform/devserver/ryxdevserver" --port 0 "${devserver_args[@]}" >"$work/devserver.log" 2>&1 &
pids+=($!)
line=$(first_line "$work/devserver.log") || { echo "run-manager: ryxdevserver did not start" >&2; exit 1; }
echo "run-manager: ryxdevserver $line"
if [ -n "$list" ]; then
    read -r plain tls < <(sed -E 's/.*plain [0-9.]+:([0-9]+) tls [0-9.]+:([0-9]+).*/\1 \2/' <<<"$line")
    # The model a discovery reply would name; it tells the manager the port count.
    printf '[slots]\n127.0.0.1\\port=%s\n127.0.0.1\\sslPort=%s\n127.0.0.1\\product=KVX RYX Hub 4\n127.0.0.1\\numberOfPorts=4\n' \
        "$plain" "$tls" \
        >>"$work/system/KVX Systems GmbH/KVX RYX Manager.conf"
fi
"$build/service/ryxservice" -e >"$work/service.log" 2>&1 &
service_pid=$!
pids+=($service_pid)
for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$request_port") 2>/dev/null && break
    sleep 0.2
done
echo "run-manager: ryxservice (pid $service_pid) on ports $request_port and $notification_port"

manager=("$build/manager/ryxmanager" "$@")
if [ -n "$uid" ]; then
    mkdir -p "$work/user-$uid"
    # The display's cookie file is the caller's; the user gets a copy.
    xauthority=
    if [ -r "${XAUTHORITY:-}" ]; then
        xauthority="$work/user-$uid/.Xauthority"
        cp "$XAUTHORITY" "$xauthority"
    fi
    chown -R "$uid" "$work/user-$uid"
    manager=(setpriv --reuid="$uid" --regid="$(id -g "$uid" 2>/dev/null || echo "$uid")" --clear-groups
        env HOME="$work/user-$uid" XDG_CONFIG_HOME="$work/user-$uid" XDG_RUNTIME_DIR= XAUTHORITY="$xauthority"
        "${manager[@]}")
fi
run_manager() {
    "${manager[@]}" &
    manager_pid=$!
    echo "run-manager: ryxmanager (pid $manager_pid)"
    wait "$manager_pid"
    status=$?
    echo "run-manager: ryxmanager ended with $status"
}
run_manager
if [ -n "$again" ] && [ "$status" -eq 0 ]; then
    run_manager
fi
exit "$status"
