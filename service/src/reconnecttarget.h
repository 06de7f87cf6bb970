#pragma once

// One port of one device server that the reconnection watches: the record
// to plug in (server address, ids, port, TLS port, port key, pin, interface
// field) and where the server was last reached.

#include <core/records/deviceinfo.h>

#include <QHostAddress>
#include <QString>

struct ReconnectTarget {
    DEVICE_INFO info;
    // The name or address text the probe connects to.
    QString hostName;
    // Where the server last answered: the record's address until a probe
    // replaces it.
    QHostAddress address;
    // The devices of this port are to be plugged in.
    bool plug = false;
};
