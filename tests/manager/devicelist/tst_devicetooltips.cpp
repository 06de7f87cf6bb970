/*
 * Checks the tooltips of server and device rows in the device list against the exact HTML
 * expected, which the helpers row, statusRow and table put together. Rows of the cached kind come
 * from a MyDeviceServer filled in the test; live ones come from liveRow, which builds a session
 * with one hand-made device. One local service, started in initTestCase() and used for the whole
 * run, gives the state answers, and cleanup() takes them back after each test. The last test lays
 * the HTML out in a QTextDocument to see what a reader would see and what the layout would load.
 */
#include "devicerig.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/usbiddatabase.h>

#include <tests/support/storerig.h>

#include <core/local/localreplycodec.h>

#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

namespace {

const QString Spacer = QStringLiteral("&nbsp;&nbsp;&nbsp;");

QString row(const char *label, const QString &value)
{
    // The three-argument arg() fills all markers in one pass, so a value that contains "%1" itself
    // is not expanded again. The value goes in as it is: callers pass text that is already
    // escaped, such as "Video &lt;cam&gt; (0x0e)".
    return QStringLiteral("<tr><td>%1%2</td><td>%3</td></tr>").arg(QLatin1String(label), Spacer, value);
}

QString statusRow(const QString &value)
{
    return QStringLiteral("<tr><td>Status%1</td><td><b>%2</b></td></tr>").arg(Spacer, value);
}

QString table(const QString &rows)
{
    return QStringLiteral("<table border=0>") + rows + QStringLiteral("</table>");
}

// Records every resource the layout asks for.
class WatchedDocument : public QTextDocument
{
public:
    QList<QUrl> requested;

protected:
    QVariant loadResource(int type, const QUrl &name) override
    {
        // Noted before the base class tries to load it, so a request counts even if nothing can be
        // loaded.
        requested.append(name);
        return QTextDocument::loadResource(type, name);
    }
};

// A live device whose own class is classCode rather than the rig's
// interface association.
void setDeviceClass(VARADevice *device, uint8_t classCode)
{
    // Works on a copy: the fields not named here keep the values of the rig, and the whole
    // descriptor is set back in one go.
    UsbDeviceDescriptor descriptor = *device->deviceDescriptor();
    descriptor.bDeviceClass = classCode;
    descriptor.bDeviceSubClass = 0;
    descriptor.bDeviceProtocol = 0;
    device->setDeviceDescriptor(descriptor);
}

} // namespace

class Tst_devicetooltips : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void serverToolTip_data();
    void serverToolTip();
    void cachedDevice_data();
    void cachedDevice();
    void liveDevice_data();
    void liveDevice();
    void toolTipSwitch();
    void markupFromOutside();

private:
    // A live server row with one hand-made device.
    CUsbDevSrvItem *liveRow(CUsbDevSrvWidget &widget, const HandDevice &hand, VARADevice **record);

    StoreRig m_rig;
    // A member, so that the directory and the ID file in it last as long as the test object.
    QTemporaryDir m_ids;
};

void Tst_devicetooltips::initTestCase()
{
    QString error;
    // A failure in initTestCase() keeps Qt Test from running the test functions, so none of them
    // has to check the service again.
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    setUpDeviceList();
    // A class name of the ID file, for a code the built-in table lacks.
    QVERIFY(m_ids.isValid());
    const QString ids = m_ids.filePath(QStringLiteral("extra_usb.ids"));
    QFile file(ids);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    // The angle brackets are there for liveDevice(): they must reach the tooltip as &lt;cam&gt;.
    file.write("C 0e  Video <cam>\n");
    // Closing writes the buffered text out before loadUsbIds() opens the file by its path.
    file.close();
    QCOMPARE(loadUsbIds(ids), 0);
}

void Tst_devicetooltips::cleanup()
{
    // An answer set by one test must not reach the next one.
    m_rig.service.setReplies(RyxLocal::CmdState, {});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The record comes back through the pointer, so a test can still change the class or the owner
// after the row exists.
CUsbDevSrvItem *Tst_devicetooltips::liveRow(CUsbDevSrvWidget &widget, const HandDevice &hand, VARADevice **record)
{
    CUsbDeviceServer *server = makeServer(QHostAddress(QStringLiteral("192.0.2.10")));
    server->setVersionWords(104, 0, 0, 0);
    *record = addDevice(*server, hand);
    return widget.addDeviceServer(server, true);
}

// The address and the hardware address have their rows even when nothing is known; the other rows
// appear only with a value.
void Tst_devicetooltips::serverToolTip_data()
{
    QTest::addColumn<bool>("everything");
    QTest::addColumn<QString>("html");
    QTest::newRow("nothing set")
        << false << table(row("IP address", "192.0.2.1") + row("Hardware address", QString()));
    QTest::newRow("everything set")
        << true
        << table(row("IP address", "192.0.2.1") + row("Host name", "ryx-office") + row("DNS name", "ryx.example")
                 + row("Hardware address", "02:4b:56:a1:b2:c3") + row("Product", "RYX-5000")
                 + row("Software version", "8.10") + row("Hardware version", "Rev. B"));
}

void Tst_devicetooltips::serverToolTip()
{
    QFETCH(bool, everything);
    QFETCH(QString, html);
    CUsbDevSrvWidget widget;
    widget.showToolTips = true;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.0.2.1"));
    if (everything) {
        // The name has no row of its own. Its six hex digits end the hardware address: RYX-A1B2C3
        // gives a1:b2:c3.
        entry.info.name = QStringLiteral("RYX-A1B2C3");
        entry.info.product = QStringLiteral("RYX-5000");
        entry.info.version = QStringLiteral("8.10");
        entry.info.projectText = QStringLiteral("Rev. B");
        entry.hostName = QStringLiteral("ryx-office");
        entry.dnsName = QStringLiteral("ryx.example");
    }
    CUsbDevSrvItem *server = widget.addMyDeviceServer(&entry);
    // The same text in every column.
    QCOMPARE(server->data(0, Qt::ToolTipRole).toString(), html);
    QCOMPARE(server->data(1, Qt::ToolTipRole).toString(), html);
}

void Tst_devicetooltips::cachedDevice_data()
{
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("html");
    QTest::newRow("vendor without a name")
        << QString() << 2
        << table(row("Manufacturer", "0x1234") + row("Product", "Scanner (0x5678)") + row("Port number", "2")
                 + statusRow("Available"));
    QTest::newRow("vendor with a name")
        << QStringLiteral("Name") << 2
        << table(row("Manufacturer", "Name (0x1234)") + row("Product", "Scanner (0x5678)") + row("Port number", "2")
                 + statusRow("Available"));
    // From 1000 up the thousands are the port: 3001 / 1000 = 3, and the remainder is not shown.
    QTest::newRow("port 3001 shown as 3")
        << QStringLiteral("Name") << 3001
        << table(row("Manufacturer", "Name (0x1234)") + row("Product", "Scanner (0x5678)") + row("Port number", "3")
                 + statusRow("Available"));
}

// A row of the selection list: no class, no serial number, the cached state.
void Tst_devicetooltips::cachedDevice()
{
    QFETCH(QString, manufacturer);
    QFETCH(int, port);
    QFETCH(QString, html);
    CUsbDevSrvWidget widget;
    widget.showToolTips = true;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.0.2.1"));
    PORT_CACHE_ENTRY *cached = entry.addOrUpdatePort(0x1234, 0x5678, port, false);
    cached->manufacturer = manufacturer;
    cached->product = QStringLiteral("Scanner");
    // Set although the expected HTML has no such row: the test fails if a cached device starts to
    // show its serial number.
    cached->serialNumber = QStringLiteral("SN-1");
    CUsbDevSrvItem *server = widget.addMyDeviceServer(&entry);
    // The same rule as in the data: 2 stays 2, and 3001 is looked up under port 3.
    CUsbHubItem *hub = server->hubItem(port >= 1000 ? port / 1000 : port);
    QVERIFY(hub);
    QCOMPARE(hub->deviceItems().size(), 1);
    CUsbDeviceItem *device = hub->deviceItems().first();
    device->setReachable(true);
    device->setCachedState(VaraStateAvailable);
    QCOMPARE(device->data(0, Qt::ToolTipRole).toString(), html);
    // Port rows have no tooltip of their own.
    QVERIFY(!hub->data(0, Qt::ToolTipRole).isValid());
}

void Tst_devicetooltips::liveDevice_data()
{
    QTest::addColumn<int>("classCode");
    QTest::addColumn<QString>("classText");
    QTest::newRow("class from the ID file") << 0x0e << QStringLiteral("Video &lt;cam&gt; (0x0e)");
    QTest::newRow("built-in class") << 0x08 << QStringLiteral("Storage (0x08)");
    // Without a name the code stands alone and without brackets, like a vendor without a name.
    QTest::newRow("class without a name") << 0x06 << QStringLiteral("0x06");
}

// The status is what the service answers now, not the cached state.
void Tst_devicetooltips::liveDevice()
{
    QFETCH(int, classCode);
    QFETCH(QString, classText);
    // The service says activated while the cached state below says available, so the status text
    // tells which of the two was used.
    m_rig.service.setReplies(RyxLocal::CmdState, {{LocalReplyCodec::encodeState(VaraStateActivated)}});
    CUsbDevSrvWidget widget;
    widget.showToolTips = true;
    HandDevice hand;
    hand.vendorId = 0x1234;
    hand.productId = 0x5678;
    hand.port = 3;
    VARADevice *record = nullptr;
    CUsbDevSrvItem *server = liveRow(widget, hand, &record);
    // Changed after the row was added, so the tooltip has to go by the record as it is now.
    setDeviceClass(record, uint8_t(classCode));
    CUsbDeviceItem *device = server->findDeviceItem(0x1234, 0x5678, 3);
    QVERIFY(device);
    device->setReachable(true);
    device->setCachedState(VaraStateAvailable);
    // Maker, Gadget and SN-42 are not set in this test; they come with the hand-made device of the
    // rig.
    const QString html = table(row("Manufacturer", "Maker (0x1234)") + row("Product", "Gadget (0x5678)")
                               + row("Port number", "3") + row("USB class", classText)
                               + row("Serial number", "SN-42") + statusRow("Activated"));
    QCOMPARE(device->data(0, Qt::ToolTipRole).toString(), html);
    widget.clear();
}

// Off (the main list): the item's own tooltip, never HTML.
void Tst_devicetooltips::toolTipSwitch()
{
    CUsbDevSrvWidget widget;
    MyDeviceServer entry;
    entry.address = QHostAddress(QStringLiteral("192.0.2.1"));
    entry.addOrUpdatePort(0x1234, 0x5678, 2, false);
    CUsbDevSrvItem *server = widget.addMyDeviceServer(&entry);
    CUsbDeviceItem *device = server->hubItem(2)->deviceItems().value(0);
    QVERIFY(device);
    // An invalid variant, not an empty text, is expected while neither the switch nor setToolTip()
    // gives a tooltip.
    QVERIFY(!server->data(0, Qt::ToolTipRole).isValid());
    QVERIFY(!device->data(0, Qt::ToolTipRole).isValid());
    server->setToolTip(0, QStringLiteral("plain"));
    device->setToolTip(0, QStringLiteral("plain too"));
    QCOMPARE(server->data(0, Qt::ToolTipRole).toString(), QStringLiteral("plain"));
    QCOMPARE(device->data(0, Qt::ToolTipRole).toString(), QStringLiteral("plain too"));

    // The same rows must now answer with HTML although their plain tooltips are still set, so the
    // switch outranks them.
    widget.showToolTips = true;
    QVERIFY(server->data(0, Qt::ToolTipRole).toString().startsWith(QLatin1String("<table border=0>")));
    QVERIFY(device->data(0, Qt::ToolTipRole).toString().startsWith(QLatin1String("<table border=0>")));
}

// Texts from device servers and devices show as text and load nothing.
void Tst_devicetooltips::markupFromOutside()
{
    CUsbDevSrvWidget widget;
    widget.showToolTips = true;
    HandDevice hand;
    hand.serial = QStringLiteral("<b>x</b>");
    hand.inUse = true;
    VARADevice *record = nullptr;
    CUsbDevSrvItem *server = liveRow(widget, hand, &record);
    // If this were taken as markup, the layout would ask for the file and WatchedDocument would
    // note it.
    const QString hostName = QStringLiteral("<img src=file:///etc/hostname>");
    // What the server's host-name answer leaves in the session.
    server->deviceServer()->setHostName(hostName.toUtf8());
    const QString owner = QStringLiteral("<i>boss</i>@<a href=x>desk</a>");
    record->setOwnerUserName(owner.toUtf8());
    const uint8_t ownerAddress[4] = {192, 0, 2, 77};
    record->setOwnerIPv4(ownerAddress);
    CUsbDeviceItem *device = server->findDeviceItem(hand.vendorId, hand.productId, int(hand.port));
    QVERIFY(device);
    device->setReachable(true);
    device->setCachedState(VaraStateUnknown);
    // Neither the cached state nor the answer tells anything, so the "Occupied by" text has to
    // come from the record: its use mark and its owner.
    m_rig.service.setReplies(RyxLocal::CmdState, {{LocalReplyCodec::encodeState(VaraStateUnknown)}});
    QVERIFY(device->isOccupied());

    struct Case
    {
        // The tooltip as handed to Qt, and below it the text that must be readable in it once laid
        // out.
        QString html;
        QString shown;
    };
    const QList<Case> cases = {
        {server->data(0, Qt::ToolTipRole).toString(), hostName},
        {device->data(0, Qt::ToolTipRole).toString(), hand.serial},
        {device->data(0, Qt::ToolTipRole).toString(), QStringLiteral("Occupied by %1 (192.0.2.77)").arg(owner)},
    };
    for (const Case &shown : cases) {
        WatchedDocument document;
        document.setHtml(shown.html);
        // The width and the size() call make the document lay itself out. Without a layout no
        // image would be requested, and the empty list below would prove nothing.
        document.setTextWidth(400);
        QVERIFY(document.size().height() > 0);
        // Plain text has the entities turned back into characters. Had a tag been taken as markup,
        // it would be gone from here.
        QVERIFY2(document.toPlainText().contains(shown.shown), qPrintable(document.toPlainText()));
        // value(0) instead of first(), because the message may be built even when the list is
        // empty.
        QVERIFY2(document.requested.isEmpty(), qPrintable(document.requested.value(0).toString()));
    }
    // The last row lets the session go; cleanup() then runs its deferred delete.
    widget.clear();
}

QTEST_MAIN(Tst_devicetooltips)
#include "tst_devicetooltips.moc"
