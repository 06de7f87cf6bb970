// SLP service replies of the device servers, from an IPv4 or a link-local
// IPv6 sender (first input byte), and the attribute reader on its own.

#include "fuzzinput.h"

#include <core/net/kvxdeviceinfo.h>
#include <core/net/slpreply.h>

#include <QHostAddress>
#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const QHostAddress v4Sender(QStringLiteral("192.168.1.20"));
    static const QHostAddress v6Sender(QStringLiteral("fe80::1%lo"));
    const QByteArray datagram = fuzzBytes(data + 1, size - 1).toByteArray();
    QHostAddress address;
    KvxDeviceInfo info;
    (void)parseSlpReply(datagram, (data[0] & 1) ? v6Sender : v4Sender, address, info);
    // Offsets at, inside and past the datagram.
    (void)slpAttributeValue(datagram, int(datagram.size()), QStringLiteral("name"));
    (void)slpAttributeValue(datagram, int(data[0]) - 8, QStringLiteral("x"));
    (void)slpAttributeValue(datagram, int(datagram.size()) + 5, QStringLiteral("serial"));
    return 0;
}
