/*
 * Builds small device trees by hand, points a properties pane at one of their rows and compares
 * the rows the pane creates with expected text. A case gets its row from a Tree, assigns it to
 * shownItem and calls rebuild(); dump() then flattens the pane into lines that can be searched.
 * The data-driven cases cover what is built for servers, ports and devices, and the remaining ones
 * cover updates in place, remembered expansion, the editing flag and rendering to image files.
 * Settings written along the way are removed in cleanup(), so that one case does not colour the
 * next.
 */
#include "devicerig.h"

#include <manager/src/cpropertieswidget.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/rowtexts.h>

#include <core/records/addressutils.h>

#include <tests/support/storerig.h>

#include <QLabel>
#include <QSslError>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const QHostAddress ServerAddress(QStringLiteral("192.0.2.10"));
// The model whose servers compress.
const QString CompressingModel = QStringLiteral("RYX Hub 20");

// QSettings cannot be copied, so returning it by value depends on the object being constructed
// directly in the caller. The organization and application names are read at the call, which means
// they have to be set before the first use.
QSettings systemSettings()
{
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

// Every row of the pane in tree order: "path = value", marked when hidden
// or when its flags are not the enabled flag alone.
QStringList dump(const CPropertiesWidget &pane)
{
    QStringList lines;
    // The iterator takes a non-const widget, hence the cast; nothing is changed through it.
    // Without filter flags it also visits hidden rows and rows under collapsed parents, and a
    // parent comes before its children.
    for (QTreeWidgetItemIterator it(const_cast<CPropertiesWidget *>(&pane)); *it; ++it) {
        QStringList path;
        // Climbing from the row to its top-level ancestor and prepending gives paths such as
        // "Devices connected/Name/Serial number", so equal labels under different parents stay
        // distinct.
        for (const QTreeWidgetItem *row = *it; row; row = row->parent())
            path.prepend(row->text(0));
        QString line = path.join(QLatin1Char('/')) + QStringLiteral(" = ") + (*it)->text(1);
        // This is the row's own hidden state. A visible child below a hidden parent gets no mark.
        if ((*it)->isHidden())
            line += QStringLiteral(" [hidden]");
        // The marker becomes part of the line, so an expectation written without it also asserts
        // that the row is visible and has exactly the enabled flag.
        if ((*it)->flags() != Qt::ItemIsEnabled)
            line += QStringLiteral(" [flags %1]").arg(int((*it)->flags()));
        lines.append(line);
    }
    return lines;
}

QStringList paths(const QStringList &lines)
{
    QStringList found;
    for (const QString &line : lines)
        found.append(line.section(QStringLiteral(" = "), 0, 0));
    return found;
}

// A tree with one server row; what the case adds decides the rest.
struct Tree
{
    Tree()
    {
        addMainColumns(widget);
        widget.addColumn(QStringLiteral("Connection timeout"));
    }

    // A live server of the compressing model, major 104, with these devices.
    CUsbDevSrvItem *liveServer(const QList<HandDevice> &devices, bool compressed = false, uint16_t build = 0,
                               uint16_t major = 104)
    {
        KvxDeviceInfo info;
        info.product = CompressingModel;
        info.version = QStringLiteral("2.1.5");
        auto *server = new CUsbDeviceServer(info, ServerAddress, 9200);
        server->setTlsPort(9443);
        server->setVersionWords(major, 50, 0, build);
        for (const HandDevice &device : devices)
            addDevice(*server, device)->setCompressed(compressed ? 1 : 0);
        return widget.addDeviceServer(server, true);
    }

    CUsbDevSrvWidget widget;
    // Kept as a member because addMyDeviceServer() is given its address, which must still be valid
    // after the build function has returned.
    MyDeviceServer entry;
};

// Differs from a default HandDevice in product, bus number, address and encryption, yet lands on
// the same port 3. Together the two give a port with one encrypted and one unencrypted device.
HandDevice secondDevice()
{
    HandDevice device;
    device.productId = 0x9999;
    device.busno = 8;
    device.addr = 6;
    device.product = QStringLiteral("Other");
    device.encrypted = false;
    return device;
}

using Build = std::function<QTreeWidgetItem *(Tree &)>;

} // namespace

// Lets the build functions travel through QVariant, which addColumn and QFETCH need. The macro
// specializes a Qt template and so has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Build)

class Tst_propertiespane : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void sections_data();
    void sections();
    void ratio_data();
    void ratio();
    void updateSlots();
    void expandedSurvivesRebuild();
    void editingIgnoresRebuild();
    void pictures();

private:
    // Started once in initTestCase() and shared by the cases that follow.
    StoreRig m_rig;
};

// A failed check returns from the function, so setUpDeviceList() runs only after the rig has
// started. Qt Test then skips the test functions as well.
void Tst_propertiespane::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    setUpDeviceList();
}

// Runs after each data row too, not just after each function. The "slots" group is removed from
// the system scope, where pictures() writes it, and from the user's ini file, a separate store.
void Tst_propertiespane::cleanup()
{
    systemSettings().remove(QStringLiteral("slots"));
    QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
              QCoreApplication::applicationName())
        .remove(QStringLiteral("slots"));
    // Objects released with deleteLater() would otherwise wait for an event loop to reach them;
    // delivering the deletions here keeps them from running in the middle of the next case.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The present column holds complete dump() lines with value and markers, while absent holds bare
// paths. A path listed as absent must not be built at all; a hidden row would fail the check.
void Tst_propertiespane::sections_data()
{
    QTest::addColumn<Build>("build");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    // Taken from a fresh item instead of written as a number, so that it follows the Qt in use.
    // The Status and Information rows are expected to keep these default flags, unlike the other
    // rows, which have the enabled flag alone.
    const int enabledDefault = int(QTreeWidgetItem().flags());
    // The entry has an sslPort, yet no encrypted port row is expected: without a session the
    // stored number does not bring the row in. The rate row exists from the start but stays
    // hidden.
    QTest::newRow("server without session")
        << Build([](Tree &tree) -> QTreeWidgetItem * {
               tree.entry.address = QHostAddress(QStringLiteral("192.0.2.20"));
               tree.entry.hostName = QStringLiteral("srv-host");
               tree.entry.info.product = CompressingModel;
               tree.entry.info.version = QStringLiteral("2.0");
               tree.entry.port = 9200;
               tree.entry.sslPort = 9443;
               return tree.widget.addMyDeviceServer(&tree.entry);
           })
        << QStringList{QStringLiteral("Product = RYX Hub 20"), QStringLiteral("IP address = 192.0.2.20"),
                       QStringLiteral("Host name = srv-host"), QStringLiteral("Software version = 2.0"),
                       QStringLiteral("RYX port = 9200"), QStringLiteral("Send rate = 0.00 KByte/s [hidden]")}
        << QStringList{QStringLiteral("Encrypted RYX port"), QStringLiteral("Devices connected"),
                       QStringLiteral("Information"), QStringLiteral("Status"), QStringLiteral("DNS name")};
    // The 8 passed as fourth version word comes back as the right-hand number in "0/8"; the
    // left-hand one counts the devices, none here.
    QTest::newRow("server with fourth version word 8, no devices")
        << Build([](Tree &tree) -> QTreeWidgetItem * { return tree.liveServer({}, false, 8); })
        << QStringList{QStringLiteral("Devices connected = 0/8"), QStringLiteral("Encrypted RYX port = 9443"),
                       QStringLiteral("Software version = 2.1.5")}
        << QStringList{QStringLiteral("Information"), QStringLiteral("Status")};
    // Major 110 in place of the default 104 brings in the Information row, which the preceding
    // case lists as absent. The certificate error is appended after the row has been created, so
    // the pane has to read sslErrors during rebuild().
    QTest::newRow("server of version 10 with an untrusted certificate")
        << Build([](Tree &tree) -> QTreeWidgetItem * {
               CUsbDevSrvItem *row = tree.liveServer({}, false, 0, 110);
               row->sslErrors.append(QSslError(QSslError::UnspecifiedError));
               return row;
           })
        << QStringList{QStringLiteral("Status = Untrusted certificate [flags %1]").arg(enabledDefault),
                       QStringLiteral("Information = RYX server software and KVX RYX Manager version are "
                                      "incompatible. [flags %1]")
                           .arg(enabledDefault)}
        << QStringList{QStringLiteral("Devices connected")};
    // The timeout row is built empty and hidden even though no timeout is known, which gives
    // updateConnectionTimeout() a row to fill later.
    QTest::newRow("port with one live device")
        << Build([](Tree &tree) -> QTreeWidgetItem * {
               return tree.liveServer({HandDevice()})->hubItem(3);
           })
        << QStringList{QStringLiteral("Port number = 3"), QStringLiteral("Additional features/Compression = Off"),
                       QStringLiteral("Additional features/Encryption = On"),
                       QStringLiteral("Automatisms/Auto-Connect = Off"),
                       QStringLiteral("Devices connected/Name = Gadget"),
                       QStringLiteral("Devices connected/Name/Serial number = SN-42"),
                       QStringLiteral("Connection timeout =  [hidden]")}
        << QStringList{QStringLiteral("Additional features/Plugin mode"), QStringLiteral("Description")};
    // The name is cut in front of the last opening parenthesis and not trimmed: "Port (a) (b)"
    // keeps its first nine characters, "Port (a) ", including the trailing space. One encrypted
    // device of the two is enough for Encryption = On. Live devices suppress the plug-in mode row
    // although the mode is set.
    QTest::newRow("port with two live devices and a plug-in mode, cut at the last parenthesis")
        << Build([](Tree &tree) -> QTreeWidgetItem * {
               CUsbHubItem *port = tree.liveServer({HandDevice(), secondDevice()}, true)->hubItem(3);
               port->setPluginMode(1);
               port->setText(0, QStringLiteral("Port (a) (b)"));
               return port;
           })
        << QStringList{QStringLiteral("Port name = Port (a) "), QStringLiteral("Additional features/Compression = On"),
                       QStringLiteral("Additional features/Encryption = On"),
                       QStringLiteral("Devices connected/Name = Gadget"),
                       QStringLiteral("Devices connected/Name = Other")}
        << QStringList{QStringLiteral("Additional features/Plugin mode")};
    // The counterpart of the preceding case: with no devices the same mode is shown and the
    // encryption row is gone. A name without a parenthesis is kept whole.
    QTest::newRow("port without devices, with a plug-in mode")
        << Build([](Tree &tree) -> QTreeWidgetItem * {
               auto *port = new CUsbHubItem(5, tree.liveServer({}));
               port->setPluginMode(1);
               port->setText(0, QStringLiteral("Port 5"));
               return port;
           })
        << QStringList{QStringLiteral("Port name = Port 5"),
                       QStringLiteral("Additional features/Plugin mode = ") + pluginModeText(1)}
        << QStringList{QStringLiteral("Additional features/Encryption"), QStringLiteral("Devices connected")};
    // With neither devices nor a mode the Additional features group has nothing to hold, so the
    // group row itself must be missing, not just its children.
    QTest::newRow("port without devices or plug-in mode")
        << Build([](Tree &tree) -> QTreeWidgetItem * { return new CUsbHubItem(5, tree.liveServer({})); })
        << QStringList{QStringLiteral("Automatisms/Auto-Connect = Off")}
        << QStringList{QStringLiteral("Additional features"), QStringLiteral("Devices connected")};
    // The deltas are given as uncompressed, then compressed, so {1000, 250} yields 250 * 100 /
    // 1000 = 25%. The expected sizes go through byteSizeText() to keep the case independent of the
    // number format.
    QTest::newRow("activated compressed device with serial")
        << Build([](Tree &tree) -> QTreeWidgetItem * {
               CUsbDeviceItem *device = tree.liveServer({HandDevice()}, true)->hubItem(3)->deviceItems().first();
               device->setCachedState(1);
               device->setCompressionDeltas({1000, 250});
               return device;
           })
        << QStringList{QStringLiteral("Manufacturer = Maker (0x1234)"), QStringLiteral("Product = Gadget (0x5678)"),
                       // The session's list entry, not the descriptor, gives the class: none here.
                       QStringLiteral("USB class = 0x00"),
                       QStringLiteral("Serial number = SN-42"), QStringLiteral("Vuvurov-Odevezuv = Off"),
                       QStringLiteral("Printer =  [hidden]"), QStringLiteral("Compression ratio = 25%"),
                       QStringLiteral("Compression ratio/Compressed size = ") + byteSizeText(250),
                       QStringLiteral("Compression ratio/Uncompressed size = ") + byteSizeText(1000)}
        << QStringList();
    // Without compression the ratio row is built but hidden. An empty serial number removes both
    // the Serial number and the Vuvurov-Odevezuv row altogether.
    QTest::newRow("uncompressed device without serial")
        << Build([](Tree &tree) -> QTreeWidgetItem * {
               HandDevice hand;
               hand.serial = QString();
               CUsbDeviceItem *device = tree.liveServer({hand})->hubItem(3)->deviceItems().first();
               device->setCachedState(1);
               return device;
           })
        << QStringList{QStringLiteral("Compression ratio = 0% [hidden]")}
        << QStringList{QStringLiteral("Serial number"), QStringLiteral("Vuvurov-Odevezuv")};
}

// The pane is declared after the tree and is therefore destroyed first, so shownItem does not
// outlive the row it points to.
void Tst_propertiespane::sections()
{
    QFETCH(Build, build);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    Tree tree;
    CPropertiesWidget pane;
    pane.shownItem = build(tree);
    pane.rebuild();

    const QStringList lines = dump(pane);
    for (const QString &line : present)
        QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral("\n  in: ") + lines.join(QStringLiteral("\n  "))));
    const QStringList built = paths(lines);
    for (const QString &path : absent)
        QVERIFY2(!built.contains(path), qPrintable(path));
}

// The percentage uses whole-number division: 2 of 3 is 66.67 and must read 66%, not 67%. An
// uncompressed size of 0 cannot be divided by and has to give 0%.
void Tst_propertiespane::ratio_data()
{
    QTest::addColumn<quint32>("uncompressed");
    QTest::addColumn<quint32>("compressed");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing uncompressed") << 0u << 10u << "0%";
    QTest::newRow("a quarter") << 1000u << 250u << "25%";
    QTest::newRow("two thirds cut, not rounded") << 3u << 2u << "66%";
}

// The pane is rebuilt before the deltas are set, so the expected figures can only arrive through
// updateCompressionData() changing existing rows. The expected lines carry no hidden marker: for a
// compressed device even 0% stays visible.
void Tst_propertiespane::ratio()
{
    QFETCH(quint32, uncompressed);
    QFETCH(quint32, compressed);
    QFETCH(QString, text);

    Tree tree;
    CUsbDeviceItem *device = tree.liveServer({HandDevice()}, true)->hubItem(3)->deviceItems().first();
    device->setCachedState(1);
    CPropertiesWidget pane;
    pane.shownItem = device;
    pane.rebuild();
    device->setCompressionDeltas({uncompressed, compressed});
    pane.updateCompressionData(device);

    const QStringList lines = dump(pane);
    QVERIFY2(lines.contains(QStringLiteral("Compression ratio = ") + text), qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(lines.contains(QStringLiteral("Compression ratio/Compressed size = ") + byteSizeText(compressed)));
    QVERIFY(lines.contains(QStringLiteral("Compression ratio/Uncompressed size = ") + byteSizeText(uncompressed)));
}

void Tst_propertiespane::updateSlots()
{
    Tree tree;
    CUsbDevSrvItem *server = tree.liveServer({HandDevice()});
    CUsbHubItem *port = server->hubItem(3);
    CUsbDeviceItem *device = port->deviceItems().first();
    CPropertiesWidget pane;
    pane.shownItem = server;
    pane.rebuild();
    // Empties and hides the row through the pane's own setter, which returns it. The blank value
    // serves as a marker: if the update with a null row below wrote anything, the line would
    // change.
    QVERIFY(pane.setPropertyValue(QStringLiteral("Send rate"), QString(), true)->isHidden());

    // An activated device shows the rates; the slot for another row does nothing.
    device->setCachedState(1);
    server->setRates(2048, 1024);
    pane.updateTransferData(nullptr);
    QVERIFY(dump(pane).contains(QStringLiteral("Send rate =  [hidden]")));
    pane.updateTransferData(server);
    QVERIFY(dump(pane).contains(QStringLiteral("Send rate = ") + server->sendRateText()));
    QVERIFY(dump(pane).contains(QStringLiteral("Receive rate = ") + server->receiveRateText()));
    // The server is still shown, so an update for one of its devices must not add a ratio row to
    // the server's properties.
    pane.updateCompressionData(device);
    QVERIFY(!paths(dump(pane)).contains(QStringLiteral("Compression ratio")));

    // The connection timeout only with a port shown.
    pane.updateConnectionTimeout(QStringLiteral("5m:00s"), QBrush());
    QVERIFY(!paths(dump(pane)).contains(QStringLiteral("Connection timeout")));
    // Changing shownItem has no effect on the rows until rebuild(); the timeout row comes into
    // being there, and the next update fills it.
    pane.shownItem = port;
    pane.rebuild();
    pane.updateConnectionTimeout(QStringLiteral("1m:59s"), QBrush(Qt::red));
    QVERIFY(dump(pane).contains(QStringLiteral("Connection timeout = 1m:59s")));
    QCOMPARE(pane.connectionTimeoutItem()->foreground(1).color(), QColor(Qt::red));
    // An empty text hides the row instead of removing it, so connectionTimeoutItem() still returns
    // a usable pointer.
    pane.updateConnectionTimeout(QString(), QBrush());
    QVERIFY(pane.connectionTimeoutItem()->isHidden());
    pane.updateName(QStringLiteral("Renamed"));
    QVERIFY(dump(pane).contains(QStringLiteral("Devices connected/Name = Renamed")));

    // A selection of several rows empties the pane; later updates find nothing.
    pane.clearProperties();
    QCOMPARE(pane.topLevelItemCount(), 0);
    pane.updateConnectionTimeout(QStringLiteral("1m:00s"), QBrush());
    pane.updateTransferData(server);
    pane.updatePrintOnDemand(QStringLiteral("On"));
    pane.updatePrinter();
    QCOMPARE(pane.topLevelItemCount(), 0);
    // After clearing, the accessor must return null and not the address of the deleted row.
    QVERIFY(!pane.connectionTimeoutItem());
}

// The expanded state is kept in the device row's expandedInProperties, not in the pane, whose own
// rows are replaced by a rebuild.
void Tst_propertiespane::expandedSurvivesRebuild()
{
    Tree tree;
    CUsbHubItem *port = tree.liveServer({HandDevice(), secondDevice()})->hubItem(3);
    CPropertiesWidget pane;
    pane.shownItem = port;
    pane.rebuild();
    // Searches again on each call so that no row pointer is held across rebuild(). An index past
    // the last child gives null.
    const auto entry = [&pane](int index) {
        const QList<QTreeWidgetItem *> found = pane.findItems(QStringLiteral("Devices connected"), Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.first()->child(index);
    };
    QVERIFY(entry(1));
    QVERIFY(!entry(1)->isExpanded());

    // The flag is checked directly after the call, so the pane has to pass the change on at once,
    // and to the second device alone.
    entry(1)->setExpanded(true);
    QVERIFY(port->deviceItems().at(1)->expandedInProperties);
    QVERIFY(!port->deviceItems().at(0)->expandedInProperties);
    pane.rebuild();
    QVERIFY(entry(1)->isExpanded());
    QVERIFY(!entry(0)->isExpanded());
    entry(1)->setExpanded(false);
    QVERIFY(!port->deviceItems().at(1)->expandedInProperties);
}

// While editing is set, rebuild() leaves the rows as they are, even though shownItem already
// points to the port: the server's IP address must still be there. Once the flag is cleared,
// another rebuild() brings up the port.
void Tst_propertiespane::editingIgnoresRebuild()
{
    Tree tree;
    CUsbDevSrvItem *server = tree.liveServer({HandDevice()});
    CPropertiesWidget pane;
    pane.shownItem = server;
    pane.rebuild();
    pane.editing = true;
    pane.shownItem = server->hubItem(3);
    pane.rebuild();
    QVERIFY(paths(dump(pane)).contains(QStringLiteral("IP address")));
    pane.editing = false;
    pane.rebuild();
    QVERIFY(paths(dump(pane)).contains(QStringLiteral("Port number")));
}

void Tst_propertiespane::pictures()
{
    const QString folder = QCoreApplication::applicationDirPath();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The expiry is in seconds since the epoch, five minutes ahead, and the 3 ending the key
    // matches hubItem(3). It has to be stored before the port's status is updated.
    systemSettings().setValue(QStringLiteral("slots/%1/usbPortKeyExpiresAt3").arg(serverGroupName(ServerAddress)),
                              now + 300);
    Tree tree;
    CUsbDevSrvItem *server = tree.liveServer({HandDevice()}, true, 8);
    CUsbHubItem *port = server->hubItem(3);
    CUsbDeviceItem *device = port->deviceItems().first();
    device->setCachedState(1);
    device->setCachedStatus(1, QStringLiteral("Activated"));
    device->setCompressionDeltas({1000, 250});
    port->updateStatus();
    QVERIFY(!port->text(2).isEmpty());

    CPropertiesWidget pane;
    pane.resize(480, 420);
    const struct {
        QTreeWidgetItem *row;
        const char *file;
    } shots[] = {{server, "propertiespane-server.png"}, {port, "propertiespane-port.png"},
                 {device, "propertiespane-device.png"}};
    // Each image goes into the program's own folder. grab() renders the pane without showing it,
    // and a failed save fails the case with the path.
    for (const auto &shot : shots) {
        pane.shownItem = shot.row;
        pane.rebuild();
        const QString path = folder + QLatin1Char('/') + QLatin1String(shot.file);
        QVERIFY2(pane.grab().save(path), qPrintable(path));
    }
    // The loop ends on the device, which has no timeout row. Shown again, the port has a visible
    // one because an expiry is stored; without it the row is hidden, as in sections_data().
    QVERIFY(!pane.connectionTimeoutItem());
    pane.shownItem = port;
    pane.rebuild();
    QVERIFY(!pane.connectionTimeoutItem()->isHidden());
}

// The class with Q_OBJECT is defined in a source file, so its generated moc code has to be
// included here.
QTEST_MAIN(Tst_propertiespane)
#include "tst_propertiespane.moc"
