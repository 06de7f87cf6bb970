/*
 * Assembles USB descriptors byte by byte for six kinds of simulated device and gathers the devices
 * into tables. Small helpers each make one descriptor, configuration() puts its header before the
 * joined body, and the make functions add strings and canned answers. fromJson() starts from the
 * built-in table, replaces what the JSON names and assigns the result only when everything was
 * valid. The lookups at the end find a device by its addr and busno, and an access key by port.
 */
#include "simdevicetable.h"

#include <platform/devserver/simmassstorage.h>

#include <core/util/bytes.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>

#include <initializer_list>

// JSON form of a table; every key is optional:
//
//   { "hostName": "lab-7", "portMask": 1,
//     "ports":   [ { "port": 2, "name": "Printer", "description": "2nd floor", "key": "s3cret" } ],
//     "devices": [ { "kind": "storage", "port": 1001, "vendorId": "0x3a5e", "productId": 512,
//                    "manufacturer": "...", "product": "...", "serial": "...",
//                    "compressed": false, "encrypted": false, "diskBytes": 8388608 } ] }
//
// kind is one of hub, storage, hid, printer, audio, echo. Without "devices"
// the built-in devices are used. diskBytes sizes a storage device's RAM disk
// (whole 512-byte blocks, 1 KiB to 256 MiB); other kinds ignore it.

namespace {

// The default for every kind; a "vendorId" in the JSON overwrites it in the finished descriptor.
constexpr uint16_t SimVendorId = 0x3A5E;
// Bounds both a direct port and the port a hub sits on, the n in n * 1000 + x.
constexpr int MaxUsbPort = 20;
// USB device addresses have 7 bits, and 0 is kept for a device that has no address yet.
constexpr int MaxAddr = 127;

constexpr uint8_t AttrBulk = 2;
constexpr uint8_t AttrInterrupt = 3;
// Bits 0 and 1 hold the transfer type, 1 for isochronous; bits 2 and 3 hold the synchronisation
// type, 1 for asynchronous. Together that is 1 + (1 << 2) = 5.
constexpr uint8_t AttrIsoAsync = 5;

// Takes int so that values such as 0x81 can be listed without a narrowing error where char is
// signed. Each value is cut to its low 8 bits, so 16-bit fields are listed as zeros and filled in
// with putU16Le() or putU16Be().
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    out.reserve(qsizetype(values.size()));
    for (int v : values)
        out.append(char(uint8_t(v)));
    return out;
}

QByteArray deviceDescriptor(uint16_t bcdUsb, uint8_t deviceClass, uint8_t subClass, uint8_t protocol,
                            uint8_t maxPacket0, uint16_t productId, uint8_t numConfigurations)
{
    // The zeros at offsets 2, 8, 10 and 12 hold the place of the 16-bit fields written below.
    // Offsets 14 to 16 name strings 1, 2 and 3, the indices setStrings() fills. numConfigurations
    // must equal the length of the device's configurations list, or a host asks for the wrong
    // number of sets.
    QByteArray d = bytes({18, 1, 0, 0, deviceClass, subClass, protocol, maxPacket0,
                          0, 0, 0, 0, 0, 0, 1, 2, 3, numConfigurations});
    putU16Le(d.data(), 2, bcdUsb);
    putU16Le(d.data(), 8, SimVendorId);
    putU16Le(d.data(), 10, productId);
    putU16Le(d.data(), 12, 0x0100); // bcdDevice 1.00
    return d;
}

// Self-powered devices ask for little bus power; bus-powered ones 100 mA.
QByteArray configuration(uint8_t value, uint8_t numInterfaces, uint8_t iConfiguration, bool selfPowered,
                         const QByteArray &body)
{
    // Bit 7 of the attributes has to be set in USB 2.0 and bit 6 means self-powered, hence 0x80
    // and 0xC0. The last byte counts in units of 2 mA: 50 is 100 mA, 1 is 2 mA.
    QByteArray c = bytes({9, 2, 0, 0, numInterfaces, value, iConfiguration, selfPowered ? 0xC0 : 0x80,
                          selfPowered ? 1 : 50});
    c += body;
    // The total length covers the header and everything after it, so it is written once the body
    // is attached. For the echo device that is 9 + 9 + 7 + 7 = 32. Hosts read the header first and
    // then ask for this many bytes.
    putU16Le(c.data(), 2, uint16_t(c.size()));
    return c;
}

// numEndpoints must match the endpoint descriptors that the caller appends after this one, up to
// the next interface descriptor. The interface count given to configuration() counts interface
// numbers, not alternate settings.
QByteArray interfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls,
                               uint8_t subClass, uint8_t protocol, uint8_t iInterface = 0)
{
    return bytes({9, 4, number, alternate, numEndpoints, cls, subClass, protocol, iInterface});
}

// Bit 7 of the address gives the direction, so 0x81 and 0x01 are two endpoints. A maxPacket of 512
// is stored as the bytes 00 02.
QByteArray endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval)
{
    QByteArray e = bytes({7, 5, address, attributes, 0, 0, interval});
    putU16Le(e.data(), 4, maxPacket);
    return e;
}

// reportLength must be the size of the report descriptor served for the same interface, as the
// host requests that many bytes. makeHid() takes both from one array to keep them equal.
QByteArray hidDescriptor(uint16_t reportLength)
{
    QByteArray h = bytes({9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0, 0});
    putU16Le(h.data(), 7, reportLength);
    return h;
}

QByteArray keyboardReportDescriptor()
{
    return bytes({0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
                  0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
                  0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01,
                  0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07,
                  0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0});
}

QByteArray mouseReportDescriptor()
{
    return bytes({0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
                  0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
                  0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
                  0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0});
}

// Port 1002 becomes addr 2 on busno 1, and port 4 becomes addr 4 on busno 0. Both parts fit in 8
// bits for ports that validPort() accepts, at most 127 and 20.
void setKey(SimDevice &device, uint32_t port)
{
    device.port = port;
    device.addr = uint8_t(port < 1000 ? port : port % 1000);
    device.busno = uint8_t(port < 1000 ? 0 : port / 1000);
}

// The indices are those that deviceDescriptor() names for manufacturer, product and serial, and
// fromJson() overwrites the same three. Further strings, as in makeHid(), start at 4.
void setStrings(SimDevice &device, const QString &product, const QString &serial)
{
    device.strings[1] = QStringLiteral("Simulated Devices");
    device.strings[2] = product;
    device.strings[3] = serial;
}

SimDevice makeHub(uint32_t port)
{
    SimDevice d;
    setKey(d, port);
    d.speed = 3;
    // Class 9 marks a hub, here a high-speed one with a single transaction translator (protocol
    // 1).
    d.deviceDescriptor = deviceDescriptor(0x0200, 9, 0, 1, 64, 0x0100, 1);
    // Hubs get no string requests, so the descriptor names none.
    d.deviceDescriptor[14] = d.deviceDescriptor[15] = d.deviceDescriptor[16] = 0;
    d.configurations = {configuration(1, 1, 0, true,
                                      interfaceDescriptor(0, 0, 1, 9, 0, 0)
                                          + endpointDescriptor(0x81, AttrInterrupt, 1, 12))};
    return d;
}

SimDevice makeStorage(uint32_t port)
{
    SimDevice d;
    setKey(d, port);
    d.speed = 3;
    d.deviceDescriptor = deviceDescriptor(0x0200, 0, 0, 0, 64, 0x0200, 1);
    // Interface class 8, subclass 6, protocol 0x50 is mass storage with SCSI commands over
    // bulk-only transport. 512 bytes is the one bulk packet size that high speed allows.
    d.configurations = {configuration(1, 1, 0, false,
                                      interfaceDescriptor(0, 0, 2, 8, 6, 0x50)
                                          + endpointDescriptor(0x81, AttrBulk, 512, 0)
                                          + endpointDescriptor(0x02, AttrBulk, 512, 0))};
    setStrings(d, QStringLiteral("Sim Mass Storage"), QStringLiteral("SIM-MS-0001"));
    // The key joins bmRequestType 0xA1 (IN, class, interface) and bRequest 0xFE.
    d.classAnswers[0xA1FE] = QByteArray(1, '\0'); // GET_MAX_LUN: one logical unit
    // Any value above 0 puts the RAM disk behind the bulk endpoints instead of the echo.
    // fromJson() also goes by it to decide whether "diskBytes" applies.
    d.diskBytes = SimMassStorage::DefaultDiskBytes;
    return d;
}

SimDevice makeHid(uint32_t port)
{
    SimDevice d;
    setKey(d, port);
    d.speed = 2;
    // Class 0xEF with subclass 2 and protocol 1 tells the host to look for an interface
    // association, which joins the two HID interfaces into one function.
    d.deviceDescriptor = deviceDescriptor(0x0110, 0xEF, 2, 1, 8, 0x0300, 1);
    const QByteArray keyboard = keyboardReportDescriptor();
    const QByteArray mouse = mouseReportDescriptor();
    // Order matters: the association comes before the interfaces it groups, and each HID
    // descriptor stands between its interface and that interface's endpoint. A host assigns each
    // descriptor to the interface before it.
    const QByteArray body = bytes({8, 11, 0, 2, 3, 0, 0, 5}) // association of interfaces 0 and 1, iFunction 5
        + interfaceDescriptor(0, 0, 1, 3, 1, 1) + hidDescriptor(uint16_t(keyboard.size()))
        + endpointDescriptor(0x81, AttrInterrupt, 8, 10)
        + interfaceDescriptor(1, 0, 1, 3, 1, 2) + hidDescriptor(uint16_t(mouse.size()))
        + endpointDescriptor(0x82, AttrInterrupt, 4, 10);
    // The 4 is iConfiguration, so strings[4] must exist, just as the association above needs
    // strings[5].
    d.configurations = {configuration(1, 2, 4, false, body)};
    setStrings(d, QStringLiteral("Sim Keyboard and Mouse"), QStringLiteral("SIM-HID-0002"));
    d.strings[4] = QStringLiteral("Keyboard and mouse");
    d.strings[5] = QStringLiteral("Input devices");
    // Keyed by interface number, while the interrupt reports below are keyed by endpoint address.
    d.hidReportDescriptors = {{0, keyboard}, {1, mouse}};
    // Shift held with the key "a": something a test can recognise.
    d.interruptReports = {{0x81, bytes({0x02, 0, 0x04, 0, 0, 0, 0, 0})}, {0x82, bytes({0x01, 0x05, 0xFB, 0})}};
    return d;
}

SimDevice makePrinter(uint32_t port)
{
    SimDevice d;
    setKey(d, port);
    d.speed = 3;
    d.deviceDescriptor = deviceDescriptor(0x0200, 0, 0, 0, 64, 0x0400, 2);
    // Configuration 1: a vendor interface for the maker's tool beside the
    // bidirectional printer interface; configuration 2: unidirectional only.
    d.configurations = {
        configuration(1, 2, 0, true,
                      interfaceDescriptor(0, 0, 0, 0xFF, 0, 0)
                          + interfaceDescriptor(1, 0, 2, 7, 1, 2)
                          + endpointDescriptor(0x03, AttrBulk, 512, 0)
                          + endpointDescriptor(0x84, AttrBulk, 512, 0)),
        configuration(2, 1, 0, true,
                      interfaceDescriptor(0, 0, 1, 7, 1, 1) + endpointDescriptor(0x03, AttrBulk, 512, 0)),
    };
    setStrings(d, QStringLiteral("Sim Printer"), QStringLiteral("SIM-PR-0003"));
    // GET_DEVICE_ID: IEEE 1284, a big-endian length that counts itself, then the text.
    QByteArray id(2, '\0');
    id += "MFG:Simulated Devices;MDL:Sim Printer;CMD:PCL,PS;CLS:PRINTER;";
    // Written last because it counts the two bytes reserved in front: 61 characters of text give
    // 63, stored as 00 3F. The key below is bmRequestType 0xA1 with bRequest 0.
    putU16Be(id.data(), 0, uint16_t(id.size()));
    d.classAnswers[0xA100] = id;
    return d;
}

SimDevice makeAudio(uint32_t port)
{
    SimDevice d;
    setKey(d, port);
    d.speed = 2;
    d.deviceDescriptor = deviceDescriptor(0x0110, 0, 0, 0, 64, 0x0500, 1);
    // The 9, 0 in the middle is the total length of the class-specific control descriptors, here
    // this header alone. It has to grow if units or terminals are added. The last two bytes say
    // that one streaming interface belongs to it, number 1.
    const QByteArray controlHeader = bytes({9, 0x24, 1, 0x00, 0x01, 9, 0, 1, 1});
    const QByteArray streamingGeneral = bytes({7, 0x24, 1, 1, 1, 1, 0});
    // Type I PCM, mono, 16 bit, one rate of 48 kHz.
    const QByteArray format = bytes({11, 0x24, 2, 1, 1, 2, 16, 1, 0x80, 0xBB, 0x00});
    // Audio endpoints carry bRefresh and bSynchAddress: 9 bytes.
    QByteArray isoEndpoint = endpointDescriptor(0x82, AttrIsoAsync, 96, 1) + bytes({0, 0});
    isoEndpoint[0] = 9;
    const QByteArray isoClassEndpoint = bytes({7, 0x25, 1, 0, 0, 0, 0});
    // Interface 1 has two settings: alternate 0 without an endpoint, so an idle device reserves no
    // bus bandwidth, and alternate 1 with the isochronous endpoint for streaming. They share one
    // number, so the configuration counts two interfaces.
    const QByteArray body = interfaceDescriptor(0, 0, 0, 1, 1, 0) + controlHeader
        + interfaceDescriptor(1, 0, 0, 1, 2, 0)
        + interfaceDescriptor(1, 1, 1, 1, 2, 0) + streamingGeneral + format + isoEndpoint + isoClassEndpoint;
    d.configurations = {configuration(1, 2, 0, false, body)};
    setStrings(d, QStringLiteral("Sim Microphone"), QStringLiteral("SIM-AU-0004"));
    return d;
}

// A vendor-specific device whose bulk IN returns what bulk OUT took.
SimDevice makeEcho(uint32_t port)
{
    // diskBytes is left at 0, and that is what selects the echo.
    SimDevice d;
    setKey(d, port);
    d.speed = 3;
    d.deviceDescriptor = deviceDescriptor(0x0200, 0, 0, 0, 64, 0x0600, 1);
    d.configurations = {configuration(1, 1, 0, false,
                                      interfaceDescriptor(0, 0, 2, 0xFF, 0, 0)
                                          + endpointDescriptor(0x01, AttrBulk, 512, 0)
                                          + endpointDescriptor(0x81, AttrBulk, 512, 0))};
    setStrings(d, QStringLiteral("Sim Bulk Echo"), QStringLiteral("SIM-EC-0004"));
    return d;
}

// Names are compared exactly, including case. An empty kind, which is what a missing or non-text
// "kind" turns into, matches none and leaves known false, so the caller must check it before using
// the device.
SimDevice makeKind(const QString &kind, uint32_t port, bool &known)
{
    known = true;
    if (kind == QLatin1String("hub"))
        return makeHub(port);
    if (kind == QLatin1String("storage"))
        return makeStorage(port);
    if (kind == QLatin1String("hid"))
        return makeHid(port);
    if (kind == QLatin1String("printer"))
        return makePrinter(port);
    if (kind == QLatin1String("audio"))
        return makeAudio(port);
    if (kind == QLatin1String("echo"))
        return makeEcho(port);
    known = false;
    return SimDevice();
}

bool validPort(int64_t port)
{
    if (port >= 1 && port <= MaxUsbPort)
        return true;
    // 1001 splits into hub port 1 and addr 1 and passes, and 20127 is the highest number accepted.
    // 1000 fails for addr 0, 2128 for addr 128, and 21 for hub port 0. Whether a hub is present on
    // that port is not checked.
    const int64_t hubPort = port / 1000;
    const int64_t addr = port % 1000;
    return hubPort >= 1 && hubPort <= MaxUsbPort && addr >= 1 && addr <= MaxAddr;
}

// A number, or a text in C notation ("0x3a5e", "512").
bool readU16(const QJsonValue &value, uint16_t &out)
{
    // Stays -1 for booleans, null, arrays and objects, and toInteger() returns -1 for a number
    // that is not whole, so one range check refuses them all.
    int64_t number = -1;
    if (value.isDouble()) {
        number = value.toInteger(-1);
    } else if (value.isString()) {
        bool ok = false;
        // Base 0 goes by the prefix: "0x10" is 16, "010" is octal and gives 8, "10" is 10.
        number = value.toString().toLongLong(&ok, 0);
        if (!ok)
            return false;
    }
    if (number < 0 || number > 0xFFFF)
        return false;
    out = uint16_t(number);
    return true;
}

} // namespace

SimDeviceTable SimDeviceTable::builtIn()
{
    SimDeviceTable table;
    // Ports 1001 and 1002 place the storage and HID devices behind the hub on port 1; the others
    // are plugged in directly.
    table.devices = {makeHub(1), makeStorage(1001), makeHid(1002), makePrinter(2), makeAudio(3), makeEcho(4)};
    table.ports[1].name = QStringLiteral("Hub");
    table.ports[2].name = QStringLiteral("Printer");
    table.ports[2].description = QStringLiteral("Office printer, second floor");
    table.ports[3].name = QStringLiteral("Audio");
    return table;
}

bool SimDeviceTable::fromJson(const QByteArray &json, SimDeviceTable &table, QString &error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("not JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        error = QStringLiteral("the table is not a JSON object");
        return false;
    }
    const QJsonObject root = document.object();
    // Keys missing from the JSON keep their built-in values. The work is done on this copy, so an
    // error on the way leaves the caller's table as it was.
    SimDeviceTable result = builtIn();

    if (root.contains(QLatin1String("hostName")))
        result.hostName = root.value(QLatin1String("hostName")).toString().toUtf8();
    if (root.contains(QLatin1String("portMask"))) {
        // The default of -1 makes a text or a fraction fail the range check instead of passing as
        // 0.
        const int64_t mask = root.value(QLatin1String("portMask")).toInteger(-1);
        if (mask < 0 || mask > 0xFFFFFFFFLL) {
            error = QStringLiteral("portMask is not a 32-bit number");
            return false;
        }
        result.portMask = uint32_t(mask);
    }

    // The built-in port names belong to the built-in devices.
    if (root.contains(QLatin1String("ports")) || root.contains(QLatin1String("devices")))
        result.ports.clear();
    if (root.contains(QLatin1String("ports"))) {
        for (const QJsonValue &value : root.value(QLatin1String("ports")).toArray()) {
            const QJsonObject entry = value.toObject();
            const int64_t port = entry.value(QLatin1String("port")).toInteger(-1);
            if (port < 1 || port > MaxUsbPort) {
                error = QStringLiteral("a port entry needs a port from 1 to 20");
                return false;
            }
            // Creates the entry or returns the existing one. As all three fields are set each
            // time, the last entry for a repeated port wins, and missing fields become empty.
            SimPort &settings = result.ports[int(port)];
            settings.name = entry.value(QLatin1String("name")).toString();
            settings.description = entry.value(QLatin1String("description")).toString();
            settings.key = entry.value(QLatin1String("key")).toString().toUtf8();
        }
    }

    if (root.contains(QLatin1String("devices"))) {
        // An empty "devices" list thus gives a table without devices, unlike a missing one.
        result.devices.clear();
        // The port decides addr and busno, so two devices on one port would share a key and find()
        // would only ever return the first.
        QSet<uint32_t> seen;
        for (const QJsonValue &value : root.value(QLatin1String("devices")).toArray()) {
            const QJsonObject entry = value.toObject();
            const int64_t port = entry.value(QLatin1String("port")).toInteger(-1);
            if (!validPort(port)) {
                error = QStringLiteral("device port %1 is neither 1 to 20 nor n * 1000 + x").arg(port);
                return false;
            }
            if (seen.contains(uint32_t(port))) {
                error = QStringLiteral("two devices on port %1").arg(port);
                return false;
            }
            seen.insert(uint32_t(port));
            const QString kind = entry.value(QLatin1String("kind")).toString();
            bool known = false;
            SimDevice device = makeKind(kind, uint32_t(port), known);
            if (!known) {
                error = QStringLiteral("unknown device kind \"%1\"").arg(kind);
                return false;
            }
            // The offsets are those of idVendor and idProduct in the device descriptor, which is
            // patched in place.
            for (const auto &[name, offset] : {std::pair{"vendorId", 8}, std::pair{"productId", 10}}) {
                const QJsonValue id = entry.value(QLatin1String(name));
                // Only a missing key keeps the default of the kind; an explicit null goes on to
                // readU16() and is refused.
                if (id.isUndefined())
                    continue;
                uint16_t number = 0;
                if (!readU16(id, number)) {
                    error = QStringLiteral("%1 is not a 16-bit number").arg(QLatin1String(name));
                    return false;
                }
                putU16Le(device.deviceDescriptor.data(), size_t(offset), number);
            }
            // A hub's descriptor names no strings, so these texts are ignored for it.
            if (!device.isHub()) {
                for (const auto &[name, index] : {std::pair{"manufacturer", 1}, std::pair{"product", 2},
                                                  std::pair{"serial", 3}}) {
                    if (entry.contains(QLatin1String(name)))
                        device.strings[index] = entry.value(QLatin1String(name)).toString();
                }
            }
            if (device.diskBytes > 0 && entry.contains(QLatin1String("diskBytes"))) {
                const int64_t diskBytes = entry.value(QLatin1String("diskBytes")).toInteger(-1);
                // The sign is checked before the cast, since -1 would turn into a huge unsigned
                // size.
                if (diskBytes < 0 || !SimMassStorage::validDiskBytes(uint64_t(diskBytes))) {
                    error = QStringLiteral("diskBytes is not a multiple of 512 from %1 to %2")
                                .arg(SimMassStorage::MinDiskBytes)
                                .arg(SimMassStorage::MaxDiskBytes);
                    return false;
                }
                device.diskBytes = uint64_t(diskBytes);
            }
            // Anything but a JSON boolean counts as false here, including the text "true" and the
            // number 1.
            device.compressed = entry.value(QLatin1String("compressed")).toBool(false);
            device.encrypted = entry.value(QLatin1String("encrypted")).toBool(false);
            result.devices.append(device);
        }
    }

    table = result;
    return true;
}

// The result points into devices, so it must not be used after the table is gone. Null means that
// no device has this pair.
SimDevice *SimDeviceTable::find(uint8_t addr, uint8_t busno)
{
    for (SimDevice &device : devices) {
        if (device.addr == addr && device.busno == busno)
            return &device;
    }
    return nullptr;
}

const SimDevice *SimDeviceTable::find(uint8_t addr, uint8_t busno) const
{
    for (const SimDevice &device : devices) {
        if (device.addr == addr && device.busno == busno)
            return &device;
    }
    return nullptr;
}

QByteArray SimDeviceTable::keyForPort(uint32_t port) const
{
    // A device behind a hub uses the key of the hub's port: 1002 looks up port 1, while 4 looks up
    // port 4. A port without an entry and one without a key both give an empty result.
    const uint32_t usbPort = port >= 1000 ? port / 1000 : port;
    const auto it = ports.constFind(int(usbPort));
    return it == ports.constEnd() ? QByteArray() : it->key;
}
