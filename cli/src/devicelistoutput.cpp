/*
 * Turns the device list of a session that has already been fetched into finished text.
 * formatDeviceList copies the device pointers while it holds the list's lock, sorts them, and then
 * builds nine text fields for each device, taking the state from a query to the service. The same
 * fields go either into tab-separated lines or into two tables that both start with the port. The
 * helpers above it blank out control characters, pad the cells and choose the wording of the
 * state.
 */
#include "devicelistoutput.h"

#include "clioptions.h"
#include "portcommands.h"
#include "usbids.h"

#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/varaaddress.h>
#include <core/records/varadevicestate.h>
#include <core/util/serviceresult.h>

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// One line takes 4+6+6+29+29 columns, four gaps and a closing blank, 79 characters in all.
// tableHeading reads five entries from the array, so it must not become shorter.
constexpr int FirstWidths[] = {4, 6, 6, 29, 29};
// Here no blank follows the last cell: 4+15+25+5+25 columns and four gaps make 78 characters.
constexpr int SecondWidths[] = {4, 15, 25, 5, 25};

// Server texts reach a terminal or a script: a control character (a tab
// or line break among them) would break the layout or forge a row.
QString printable(const QString &text)
{
    QString result = text;
    for (QChar &c : result) {
        // Each control character is replaced, not removed, so the text keeps its length.
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return result;
}

// Up to the first NUL code unit.
QString stringDescriptorText(const VARADevice &device, uint8_t index)
{
    QString text = device.getStringDescriptor(index);
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    // A text that starts with NUL becomes empty, and the caller then goes on to its next source
    // for the name.
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

// leftJustified pads but does not cut: a cell longer than its column pushes the rest of its row to
// the right instead of losing text. widths needs at least as many entries as there are cells.
QString tableRow(const QStringList &cells, const int *widths, bool blankAfterLast)
{
    QString row;
    for (qsizetype i = 0; i < cells.size(); ++i) {
        row += cells[i].leftJustified(widths[i], QLatin1Char(' '));
        if (i + 1 < cells.size() || blankAfterLast)
            row += QLatin1Char(' ');
    }
    row += QLatin1Char('\n');
    return row;
}

QString tableHeading(const QStringList &titles, const int *widths, bool blankAfterLast)
{
    QString heading = QStringLiteral("\n");
    heading += tableRow(titles, widths, blankAfterLast);
    QString underline = QStringLiteral("%1 %2 %3 %4 %5\n");
    // arg() replaces the lowest marker still present, so the five passes fill %1 to %5 in order.
    // The dashes put in contain no marker that a later pass could hit.
    for (int i = 0; i < 5; ++i)
        underline = underline.arg(QString(widths[i], QLatin1Char('-')));
    heading += underline;
    return heading;
}

QString stateText(VaraDeviceState state, const VARADevice &device)
{
    // The state is also unknown when the query for it failed, so the owner or the key flag can
    // still explain such a row.
    if (state == VaraStateUnknown) {
        // Another host holds the device: show which, in its own family.
        const VARA_ADDRESS owner = device.ownerAddress();
        // In family 0 the first element alone decides. In other families an address may begin with
        // zero bytes, so a set byte anywhere counts as an owner.
        const bool hasOwner = owner.family == 0
                                  ? owner.address[0] != 0
                                  : std::any_of(owner.address.cbegin(), owner.address.cend(),
                                                [](uint8_t b) { return b != 0; });
        if (hasOwner)
            return varaAddressText(owner);
        if (device.flags() & 0x01)
            return QCoreApplication::translate("", "Invalid key");
    }
    return deviceStateName(state);
}

} // namespace

QString hexString(uint32_t value, int digits)
{
    if (digits != 4 && digits != 2)
        return QString();
    // digits is a minimum width filled with zeros: 0x46d with 4 digits gives "0x046d".
    return QStringLiteral("0x%1").arg(value, digits, 16, QLatin1Char('0'));
}

QString formatDeviceList(QString &output, VARADeviceServer &session, const CLI_OPTIONS &options,
                         bool machineReadable)
{
    // The lookups below dereference both tables without a check, so they have to exist even when
    // options.useUsbIds is off.
    auto ids = std::make_unique<UsbIdTable>();
    auto extraIds = std::make_unique<UsbIdTable>();
    if (options.useUsbIds) {
        const QString directory = usbIdsDirectory();
        ids = loadUsbIds(directory + QLatin1String(UsbIdsFileName));
        extraIds = loadUsbIds(directory + QLatin1String(ExtraUsbIdsFileName));
    }

    // Ascending port id; devices with the same id in the reverse of their
    // list order, as the multi-map of earlier versions gave them.
    std::vector<std::pair<int32_t, size_t>> order;
    std::vector<VARADevice *> devices;
    {
        // The lock covers only this copying, because the queries further down can block for
        // seconds. The pointers are used after it is released, so nothing may change the session's
        // list until this function returns.
        const VARADeviceList::Locked list = session.deviceList().locked();
        for (size_t i = 0; i < list->count(); ++i) {
            VARADevice *device = list->at(i);
            devices.push_back(device);
            order.emplace_back(int32_t(device->portNumber()), i);
        }
    }
    // Port ids 2, 1, 2 at indexes 0, 1, 2 come out as indexes 1, 2, 0. Comparing the index as well
    // leaves no ties, so the result is fixed although std::sort is not stable.
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    });

    QString firstRows;
    QString secondRows;
    QString lines;
    bool serviceReachable = true;
    for (const auto &[portId, index] : order) {
        const VARADevice &device = *devices[index];
        const uint16_t vendorId = device.getVendorId();
        const uint16_t productId = device.getProductId();
        const UsbDeviceDescriptor *descriptor = device.deviceDescriptor();

        VaraDeviceState state = VaraStateUnknown;
        // After the service failed once, the other rows are not asked: each
        // failure costs up to its connect and reply time-outs.
        if (serviceReachable && !queryDeviceState(options, device, state).succeeded()) {
            state = VaraStateUnknown;
            serviceReachable = false;
        }

        // The extra table comes first and so overrides what the device says of itself; the main
        // table is asked only when the device has no text. A string index of 0 means that the
        // device has no such string.
        QString manufacturer = usbVendorName(*extraIds, vendorId);
        if (manufacturer.isEmpty() && descriptor && descriptor->iManufacturer != 0)
            manufacturer = stringDescriptorText(device, descriptor->iManufacturer);
        if (manufacturer.isEmpty())
            manufacturer = usbVendorName(*ids, vendorId);
        if (manufacturer.isEmpty())
            manufacturer = QStringLiteral("unknown");

        QString product = usbProductName(*extraIds, vendorId, productId);
        if (product.isEmpty() && descriptor && descriptor->iProduct != 0)
            product = stringDescriptorText(device, descriptor->iProduct);
        if (product.isEmpty())
            product = usbProductName(*ids, vendorId, productId);
        if (product.isEmpty())
            product = QStringLiteral("unknown");

        // An id of 1000 or more carries the port in its thousands: 3002 is shown as 3, while 7
        // stays 7. Several rows can therefore show the same port.
        const uint32_t shownPort = device.portNumber() < 1000 ? device.portNumber() : device.portNumber() / 1000;
        // The order here is the column order of both output forms: fields 0 to 4 fill the first
        // table, 5 to 8 the second.
        const QStringList fields = {
            QString::number(shownPort),
            hexString(vendorId, 4),
            hexString(productId, 4),
            printable(manufacturer),
            printable(product),
            printable(stateText(state, device)),
            printable(QString::fromUtf8(device.ownerUserName())),
            hexString(device.getDeviceClass(), 2),
            printable(session.getPortName(shownPort)),
        };

        if (machineReadable) {
            // A tab follows the last field too, so a line holds nine tabs.
            for (const QString &field : fields)
                lines += QStringLiteral("%1\t").arg(field);
            lines += QLatin1Char('\n');
        } else {
            firstRows += tableRow(fields.mid(0, 5), FirstWidths, true);
            secondRows += tableRow(QStringList{fields[0]} + fields.mid(5, 4), SecondWidths, false);
        }
    }

    if (machineReadable) {
        // Without devices this is an empty text; the message for that case belongs to the table
        // form only.
        output = lines;
    } else if (!firstRows.isEmpty()) {
        output = tableHeading({QStringLiteral("Port"), QStringLiteral("VID"), QStringLiteral("PID"),
                               QStringLiteral("Manufacturer"), QStringLiteral("Product")},
                              FirstWidths, true)
                 + firstRows
                 + tableHeading({QStringLiteral("Port"), QStringLiteral("State"), QStringLiteral("Owner"),
                                 QStringLiteral("Class"), QStringLiteral("Port name")},
                                SecondWidths, false)
                 + secondRows;
    } else {
        output = QStringLiteral("No device connected!");
    }
    return output;
}
