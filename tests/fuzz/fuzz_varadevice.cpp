// The device model: the device descriptor, configuration replies walked into
// the configuration tree, and string descriptors. The input is the 18-byte
// device descriptor, then replies, each led by its length (one byte); a
// reply whose second byte is 3 is a string descriptor. Every getter then
// walks the tree.

#include "fuzzinput.h"

#include <core/protocol/varadevice.h>

#include <QString>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = fuzzBytes(data, size);
    VARADevice device(1, 2);
    if (device.setDeviceDescriptor(bytes.first(qMin<qsizetype>(bytes.size(), 18))) != ResultSuccess)
        return 0;
    qsizetype off = 18;
    for (int reply = 0; reply < 16 && off < bytes.size(); ++reply) {
        const qsizetype length = qMin<qsizetype>(uint8_t(bytes[off]), bytes.size() - off - 1);
        const QByteArrayView part = bytes.sliced(off + 1, length);
        off += 1 + length;
        if (part.size() >= 2 && part[1] == 3) {
            // As the session reads a string reply: UTF-16LE units after the head.
            QString text;
            for (qsizetype i = 2; i + 1 < part.size(); i += 2)
                text.append(QChar(uint16_t(uint8_t(part[i]) | uint8_t(part[i + 1]) << 8)));
            device.setStringDescriptor(reply * 9 - 1, text);
            (void)device.getStringDescriptor(reply * 9 - 1);
            continue;
        }
        std::vector<uint8_t> strings;
        (void)device.parseConfigDescriptor(part, strings);
    }
    const int configurations = int(device.configurations().size());
    for (int m = -1; m <= configurations; ++m) {
        const int interfaces = device.getNumInterfaces(m);
        for (int n = -1; n <= qMin(interfaces, 40); ++n) {
            for (int alternate = 0; alternate < 2; ++alternate) {
                (void)device.getInterfaceClass(n, m, alternate);
                (void)device.getInterfaceSubClass(n, m, alternate);
                (void)device.getInterfaceProtocol(n, m, alternate);
            }
            (void)device.getIadInterfaceCount(n, m);
            (void)device.getIadFirstInterface(n, m);
        }
    }
    (void)device.findPrinterInterface();
    (void)device.isIadDevice();
    (void)device.isComposite();
    (void)device.hasInterfaceAssociation();
    for (int field = -1; field < 4; ++field)
        (void)device.getFirstInterfaceInfo(field);
    (void)device.getDeviceClass();
    (void)device.getDeviceSubClass();
    (void)device.getDeviceProtocol();
    (void)device.hasIsochronousEndpoint();
    (void)device.isHub();
    return 0;
}
