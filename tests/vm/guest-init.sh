#!/bin/sh
# /init of the VM road's initramfs (busybox sh). Loads the USB, USB/IP,
# network and storage modules, imports the host's two devices over USB/IP,
# writes and reads back the disk, runs a bulk echo, waits for the host to
# deactivate the devices and powers off. Every line the host checks starts
# with "RESULT ", "KLOG " or "SYSFS "; /road.conf comes from tests/vm/run.

export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
mount -t tmpfs tmpfs /tmp
. /road.conf

say() {
    echo "$*"
}

finish() {
    say "KLOG-BEGIN"
    dmesg | sed 's/^/KLOG /'
    say "KLOG-END"
    say "POWEROFF"
    sync
    poweroff -f
    sleep 10
}

# Fatal: nothing after this step can run.
give_up() {
    say "RESULT $1 FAILED: $2"
    finish
}

# wait_for SECONDS COMMAND...: polls COMMAND every half second.
wait_for() {
    tries=$(($1 * 2))
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" && return 0
        tries=$((tries - 1))
        sleep 0.5
    done
    return 1
}

# The sysfs folder of the USB device with ids VID:PID; empty when none.
device_dir() {
    for d in /sys/bus/usb/devices/*; do
        case "${d##*/}" in *:*) continue ;; esac
        [ -r "$d/idVendor" ] || continue
        if [ "$(cat "$d/idVendor"):$(cat "$d/idProduct")" = "$1" ]; then
            echo "$d"
            return 0
        fi
    done
    return 1
}

present() {
    device_dir "$1" >/dev/null
}

absent() {
    ! present "$1"
}

# The disk (sdX) whose sysfs path runs through the USB device at $1.
disk_of() {
    real=$(readlink -f "$1")
    for b in /sys/block/sd*; do
        [ -e "$b" ] || continue
        case "$(readlink -f "$b")" in "$real"/*) echo "${b##*/}"; return 0 ;; esac
    done
    return 1
}

has_disk() {
    disk_of "$1" >/dev/null && [ -b "/dev/$(disk_of "$1")" ]
}

show_device() {
    d=$1
    for f in idVendor idProduct manufacturer product serial speed; do
        say "SYSFS ${d##*/} $f=$(cat "$d/$f" 2>/dev/null)"
    done
    for i in "$d"/"${d##*/}":*; do
        [ -e "$i" ] || continue
        drv=none
        [ -e "$i/driver" ] && drv=$(basename "$(readlink "$i/driver")")
        say "SYSFS ${i##*/} class=$(cat "$i/bInterfaceClass") driver=$drv"
    done
}

say "guest: kernel $(uname -r)"
for m in $MODULES; do
    insmod "/lib/modules/$m" || give_up modules "insmod $m"
done
say "RESULT modules loaded: $MODULES"

ip link set lo up
ip link set eth0 up || give_up network "no eth0"
ip addr add 10.0.2.15/24 dev eth0
say "RESULT network up"

# The devices' bus ids, from the server's own list.
list=$(guestusb devlist "$DEVLIST_ADDR") || give_up devlist "guestusb devlist $DEVLIST_ADDR"
echo "$list" | sed 's/^/DEVLIST /'
busid_of() {
    echo "$list" | awk -v ids="$1" '$1 == "device" && $3 == ids { print $2; exit }'
}
storage_busid=$(busid_of "$STORAGE_IDS")
echo_busid=$(busid_of "$ECHO_IDS")
[ -n "$storage_busid" ] || give_up devlist "no $STORAGE_IDS in the list"
[ -n "$echo_busid" ] || give_up devlist "no $ECHO_IDS in the list"
say "RESULT devlist storage $storage_busid echo $echo_busid"

guestusb attach "$STORAGE_ADDR" "$storage_busid" || give_up attach "storage $storage_busid"
guestusb attach "$ECHO_ADDR" "$echo_busid" || give_up attach "echo $echo_busid"
say "RESULT attached"

wait_for "$WAIT_SECONDS" present "$STORAGE_IDS" || give_up enumeration "no $STORAGE_IDS"
wait_for "$WAIT_SECONDS" present "$ECHO_IDS" || give_up enumeration "no $ECHO_IDS"
storage_dir=$(device_dir "$STORAGE_IDS")
echo_dir=$(device_dir "$ECHO_IDS")
wait_for "$WAIT_SECONDS" has_disk "$storage_dir" || give_up enumeration "no disk behind $storage_dir"
say "RESULT enumerated"
show_device "$storage_dir"
show_device "$echo_dir"
disk=$(disk_of "$storage_dir")
say "SYSFS disk $disk size=$(cat /sys/block/$disk/size)"

# 1 MiB from the guest's random source, kept to compare with.
if dd if=/dev/urandom of=/tmp/pattern bs=65536 count=16 2>/dev/null \
    && dd if=/tmp/pattern of="/dev/$disk" bs=65536 conv=fsync 2>/dev/null \
    && blockdev --flushbufs "/dev/$disk" && sync && echo 3 >/proc/sys/vm/drop_caches \
    && dd if="/dev/$disk" of=/tmp/readback bs=65536 count=16 2>/dev/null; then
    if cmp /tmp/pattern /tmp/readback; then
        say "RESULT storage equal $(stat -c %s /tmp/readback) bytes on /dev/$disk"
    else
        say "RESULT storage FAILED: read back differs"
    fi
else
    say "RESULT storage FAILED: dd on /dev/$disk"
fi

if out=$(guestusb echo "$ECHO_IDS" "$ECHO_COUNT" "$ECHO_SIZE" 2>&1); then
    say "RESULT $out"
else
    say "RESULT echo FAILED: $out"
fi

say "WAITING deactivate"
if wait_for "$WAIT_SECONDS" absent "$ECHO_IDS" && wait_for "$WAIT_SECONDS" absent "$STORAGE_IDS"; then
    say "RESULT gone"
else
    say "RESULT gone FAILED: still present after $WAIT_SECONDS s"
fi
finish
