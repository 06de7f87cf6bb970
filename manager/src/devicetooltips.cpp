/*
 * Builds each tooltip as one HTML string, row by row, from what the tree row reports at that
 * moment. appendRow takes values that are HTML already, while appendRowIfSet and namedCode escape
 * plain text themselves; a new row must go through one of these or call toHtmlEscaped.
 */
#include "devicetooltips.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/rowtexts.h>
#include <manager/src/usbiddatabase.h>

#include <core/net/kvxdeviceinfo.h>

#include <QCoreApplication>

namespace {

// Translates at run time, so callers must mark the label with QT_TRANSLATE_NOOP for the
// translation tools to find it. The label goes in unescaped and must hold no HTML characters.
QString labelCell(const char *label)
{
    return QLatin1String("<td>") + QCoreApplication::translate("QObject", label)
           + QLatin1String("&nbsp;&nbsp;&nbsp;</td>");
}

// value is HTML already.
void appendRow(QString &html, const char *label, const QString &value, bool bold = false)
{
    html += QLatin1String("<tr>") + labelCell(label);
    html += bold ? QLatin1String("<td><b>") + value + QLatin1String("</b></td>")
                 : QLatin1String("<td>") + value + QLatin1String("</td>");
    html += QLatin1String("</tr>");
}

// Takes plain text, unlike appendRow, and escapes it here; escaping it before the call would show
// the entities to the user.
void appendRowIfSet(QString &html, const char *label, const QString &text)
{
    if (!text.isEmpty())
        appendRow(html, label, text.toHtmlEscaped());
}

// "Name (0x1234)", or the bare code when there is no name.
QString namedCode(const QString &name, const QString &code)
{
    // Only the name is escaped; the code comes from the hex formatters.
    return name.toHtmlEscaped() + code;
}

const QLatin1String TableStart("<table border=0>");
const QLatin1String TableEnd("</table>");

} // namespace

QString serverToolTip(const CUsbDevSrvItem &row)
{
    // Fetched once, so product and both versions come from the same record.
    const KvxDeviceInfo info = row.deviceInfo();
    QString html = TableStart;
    appendRow(html, QT_TRANSLATE_NOOP("QObject", "IP address"), row.address().toString().toHtmlEscaped());
    appendRowIfSet(html, QT_TRANSLATE_NOOP("QObject", "Host name"), row.hostName());
    appendRowIfSet(html, QT_TRANSLATE_NOOP("QObject", "DNS name"), row.dnsName());
    appendRow(html, QT_TRANSLATE_NOOP("QObject", "Hardware address"), row.macAddressText().toHtmlEscaped());
    appendRowIfSet(html, QT_TRANSLATE_NOOP("QObject", "Product"), info.product);
    appendRowIfSet(html, QT_TRANSLATE_NOOP("QObject", "Software version"), info.version);
    appendRowIfSet(html, QT_TRANSLATE_NOOP("QObject", "Hardware version"), info.projectText);
    return html + TableEnd;
}

QString deviceToolTip(const CUsbDeviceItem &row)
{
    const QString manufacturer = row.manufacturerName(false, false);
    const QString product = row.productName(false, false);
    QString html = TableStart;
    // The flag tells hexWordText whether a name stands before the code, which decides between the
    // two forms.
    appendRow(html, QT_TRANSLATE_NOOP("QObject", "Manufacturer"), namedCode(manufacturer, hexWordText(row.vendorId(), !manufacturer.isEmpty())));
    appendRow(html, QT_TRANSLATE_NOOP("QObject", "Product"), namedCode(product, hexWordText(row.productId(), !product.isEmpty())));
    const int port = row.portNumber();
    // Numbers from 1000 up show only their thousands: 3002 gives 3, while 12 stays 12.
    appendRow(html, QT_TRANSLATE_NOOP("QObject", "Port number"), QString::number(port >= 1000 ? port / 1000 : port));
    // Without a device record there is no class or serial number to read, so both rows are left
    // out.
    if (row.deviceRecord()) {
        const uint8_t code = row.deviceClass();
        const QString usbClass = usbClassText(code, false, false);
        appendRow(html, QT_TRANSLATE_NOOP("QObject", "USB class"), namedCode(usbClass, hexByteText(code, !usbClass.isEmpty())));
        appendRowIfSet(html, QT_TRANSLATE_NOOP("QObject", "Serial number"), row.serialNumber());
    }
    // The state is queried here, on each call, and then combined with the occupied flag into one
    // text.
    const QString status = row.statusText(row.queryState(false), row.isOccupied(), false);
    appendRow(html, QT_TRANSLATE_NOOP("QObject", "Status"), status.toHtmlEscaped(), true);
    return html + TableEnd;
}
