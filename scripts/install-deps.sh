#!/usr/bin/env bash
# Installs every Debian package that the build, the main job and the tests need.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root (apt-get is needed)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
packages=(
    build-essential cmake ninja-build pkg-config
    clang libclang-rt-dev
    qt6-base-dev qt6-base-dev-tools libqt6core5compat6-dev
    # The manager's translations: lrelease and the CMake package Qt6LinguistTools.
    qt6-l10n-tools qt6-tools-dev
    libssl-dev openssl libx11-dev libsnmp-dev
    microsocks dante-server
    # The update check's proxy case: an HTTP proxy with basic authentication.
    tinyproxy
    # The manager's SNMP tests start agents of their own.
    snmpd
    util-linux passwd procps iproute2
    # The device tree's reverse look-up test answers PTR and A records itself.
    dnsmasq-base
    hwdata
    # The X11 form of the tests: an X server of each test's own, a tray host,
    # key presses through XTEST; libx11-dev brings the xcb headers along;
    # x11-utils reads a window's size and hints.
    xvfb xauth xdotool trayer x11-utils
    # tests/vm: the guest under TCG, its initramfs, its modules' dependencies.
    qemu-system-x86 ipxe-qemu cpio kmod xz-utils zstd
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Where the install started snmpd's own daemon, it is stopped again: no test
# talks to it, and it would hold UDP port 161 of the host.
if printf '%s\n' "${missing[@]}" | grep -qx snmpd; then
    service snmpd stop >/dev/null 2>&1 || true
fi
