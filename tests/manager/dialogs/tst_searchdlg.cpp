/*
 * Drives the server search dialog: its buttons and menu states, the range and multicast scans, the
 * move of a server to a new address and the opening of its web page. A HostStub takes the place of
 * the main window and records what the dialog passes on; the cases read their results from it and
 * from the dialog's two server lists. Cases that send packets run in a private network, where they
 * set up addresses and peers of their own. The search options are one shared object, so init()
 * resets them and a scan case sets its own before it calls scan(). Modal windows are answered by a
 * ModalDriver, which must exist before the call that opens them.
 */
#include <manager/src/csearchdlg.h>

#include "dialogpicture.h"

#include <manager/src/csearchsettings.h>
#include <manager/src/csetipdlg.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>
#include <manager/src/searchdlghost.h>
#include <manager/src/searchdlgrules.h>
#include <manager/src/snmpoids.h>
#include <manager/src/storagerule.h>

#include <platform/devserver/simslpresponder.h>

#include <core/net/cslpmulticastscanner.h>
#include <core/net/cslprangescanner.h>
#include <core/net/cslpsocket.h>
#include <core/util/settingskeys.h>

#include <tests/core/net/privatenetwork.h>
#include <tests/manager/devicelist/devicerig.h>
#include <tests/manager/servers/serverpeers.h>
#include <tests/support/fakeservice.h>
#include <tests/support/networkscope.h>
#include <tests/support/testsettings.h>

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>

#include <functional>
#include <memory>

namespace {

// The arguments of one sendSetIpRequest() call, kept so that setIpAddr() can check them after the
// dialog has finished.
struct SetIpCall
{
    QString name;
    QHostAddress address;
    QHostAddress netmask;
    QHostAddress gateway;
};

// The main window as the dialog sees it.
class HostStub : public SearchDlgHost
{
public:
    void slpProcessReply(const QHostAddress &sender, const QByteArray &datagram) override
    {
        replies.append({sender, datagram});
    }
    void sendSetIpRequest(const QString &name, const QHostAddress &address, const QHostAddress &netmask,
                          const QHostAddress &gateway) override
    {
        setIpCalls.append({name, address, netmask, gateway});
    }
    // Keeps the pointer alone; the stub neither opens nor deletes the dialog.
    void editOptions(COptionsDlg *dialog) override { optionsDialogs.append(dialog); }
    // Hands out the list itself, so that what the dialog removes from it shows in addresses.
    QList<QHostAddress> &addedServerAddresses() override { return addresses; }

    // Sender and datagram of each reply, in the order in which they arrived.
    QList<QPair<QHostAddress, QByteArray>> replies;
    QList<SetIpCall> setIpCalls;
    QList<COptionsDlg *> optionsDialogs;
    QList<QHostAddress> addresses;
};

// Answers each modal window that opens while the test waits: the handler
// sees it and closes it; the texts of message boxes are kept in order.
class ModalDriver : public QObject
{
public:
    // Looks for a modal window every 20 ms. The test is blocked while such a window is open, but
    // the timer still fires, because the window's own event loop serves it.
    explicit ModalDriver(std::function<void(QWidget *)> handler)
        : m_handler(std::move(handler))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            // A window that is still open at the next tick has been handled already and is left
            // alone.
            if (!modal || modal == m_last)
                return;
            // Noted before the handler runs: should the handler turn an event loop, a tick in
            // there must not handle the same window again.
            m_last = modal;
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                boxTexts.append(box->text());
            m_handler(modal);
        });
        m_timer.start(20);
    }

    QStringList boxTexts;

private:
    std::function<void(QWidget *)> m_handler;
    QTimer m_timer;
    // Becomes null when the window is deleted, so a later window at the same memory address is not
    // mistaken for the old one.
    QPointer<QWidget> m_last;
};

// Expects an OK button on each message box, since button() gives null for one that is missing.
// Other windows stay open.
void closeBoxes(QWidget *modal)
{
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        box->button(QMessageBox::Ok)->click();
}

void letServersGo()
{
    // Deletes at once what deleteLater() has queued, for objects of any kind. Otherwise they would
    // live on until an event loop turns, perhaps in the middle of the next case.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Builds a server of four ports with one device, on port 2. rowOfKind() and several cases look for
// the device under hubItem(2), so the port number has to change in all these places together.
CUsbDeviceServer *serverWithDevice(const QHostAddress &address, const QString &name = QString())
{
    CUsbDeviceServer *server = makeServer(address);
    KvxDeviceInfo info;
    info.name = name;
    info.product = QStringLiteral("KVX RYX Hub 4");
    info.numberOfPorts = 4;
    server->setDeviceInfo(info);
    server->setVersionWords(4, 0, 0, 0);
    HandDevice hand;
    hand.port = 2;
    addDevice(*server, hand);
    return server;
}

// Works only for a server from serverWithDevice(), whose port 2 has a child. None gives null,
// which callers take to mean that no row is to be selected.
QTreeWidgetItem *rowOfKind(CUsbDevSrvItem *server, SearchRowKind kind)
{
    switch (kind) {
    case SearchRowKind::Server:
        return server;
    case SearchRowKind::Port:
        return server->hubItem(2);
    case SearchRowKind::Device:
        return server->hubItem(2)->child(0);
    case SearchRowKind::None:
        break;
    }
    return nullptr;
}

QSettings systemSettings()
{
    // The file is found by the two application names, so initTestCase() must have set them.
    // QSettings cannot be copied; the object is built directly in the caller.
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

// No multicast and no ranges unless a case asks for them.
void quietSearch()
{
    // A reference to the shared options: changes made here hold for the dialogs that the case
    // builds afterwards.
    CSearchSettings &options = searchSettings();
    options.mcSearch = false;
    options.ipRangeSearch = false;
    options.ipRanges.clear();
    options.mcAddresses.clear();
    // With this value greysDisallowedProtocol() expects an IPv6 row to be disabled and an IPv4 row
    // to stay enabled.
    options.ipProtocolSupport = 1;
}

// A responder on address:427 that counts requests and answers each.
class Responder
{
public:
    bool start(const QHostAddress &address)
    {
        // Port 427 is the SLP port. It lies below 1024, where Linux by default lets only
        // privileged processes bind. On failure nothing is connected and the caller gets false.
        if (!m_socket.bind(address, 427))
            return false;
        // The lambda uses this object, and the socket is its member, so the connection ends when
        // the responder is destroyed.
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] {
            // One readyRead may stand for several datagrams, and it may not come again while some
            // are left unread, so the loop empties the queue.
            while (m_socket.hasPendingDatagrams()) {
                QHostAddress sender;
                quint16 port = 0;
                // Sized to the waiting datagram, because readDatagram() drops what does not fit.
                QByteArray datagram(int(m_socket.pendingDatagramSize()), '\0');
                m_socket.readDatagram(datagram.data(), datagram.size(), &sender, &port);
                ++requests;
                // The answer carries the responder's own address, so the test can tell from the
                // content which of the three replied.
                m_socket.writeDatagram("reply of " + m_socket.localAddress().toString().toLatin1(), sender, port);
            }
        });
        return true;
    }

    int requests = 0;

private:
    QUdpSocket m_socket;
};

} // namespace

class UrlCatcher : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    // setUrlHandler() finds this by its name "open", so it must stay a slot that takes one QUrl.
    void open(const QUrl &url) { urls.append(url); }

public:
    QList<QUrl> urls;
};

// QtTest keeps the cells of a data table as QVariant values, which need the type to be declared to
// Qt.
Q_DECLARE_METATYPE(SearchRowKind)

class TestSearchDlg : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // QSettings derives its file names from these two names, so they have to be set before the
        // first settings are opened.
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
        setUpDeviceList();
    }

    void init()
    {
        ManagerSeams::setAdministrator(true);
        // Nothing answers state requests outside the set-IP case: a closed
        // port fails them at once.
        if (!PrivateNetwork::isInside())
            systemSettings().setValue(QStringLiteral("options/requestSrvPort"), 1);
        quietSearch();
    }

    void cleanup()
    {
        letServersGo();
        ManagerSeams::setAdministrator(std::nullopt);
    }

    void buttons_data()
    {
        QTest::addColumn<SearchRowKind>("kind");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("acts"); // Add adds the server, Remove removes it

        QTest::newRow("server row") << SearchRowKind::Server << true << true;
        QTest::newRow("port row stands for its server") << SearchRowKind::Port << true << true;
        // Device rows are not selectable items; should one be selected, it
        // stands for no server.
        QTest::newRow("device row") << SearchRowKind::Device << false << false;
        QTest::newRow("nothing selected") << SearchRowKind::None << false << false;
    }

    void buttons()
    {
        QFETCH(SearchRowKind, kind);
        QFETCH(bool, enabled);
        QFETCH(bool, acts);

        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        const QHostAddress address(QStringLiteral("192.0.2.10"));
        CUsbDevSrvItem *network = dialog.scanSrvWidget()->addDeviceServer(serverWithDevice(address), true);
        // Adding a row must not select it; the button may change only through the selection made
        // next.
        QVERIFY(!dialog.m_ui.m_addButton->isEnabled());
        if (QTreeWidgetItem *row = rowOfKind(network, kind)) {
            row->setSelected(true);
            QCOMPARE(searchServerRow(row) == network, acts);
        }
        QCOMPARE(dialog.m_ui.m_addButton->isEnabled(), enabled);
        // click() does nothing on a disabled button, so in the rows that expect no action the
        // selection list must stay without the server.
        dialog.m_ui.m_addButton->click();
        QCOMPARE(dialog.selSrvWidget()->findServerItem(address) != nullptr, acts);

        // The same rows in the selection list, for Remove.
        dialog.scanSrvWidget()->clearSelection();
        // Where Add has acted, the list already holds this address. The row returned here is the
        // one used from now on, whichever way the list treats the second call.
        CUsbDevSrvItem *selected = dialog.selSrvWidget()->addDeviceServer(serverWithDevice(address), true);
        QVERIFY(!dialog.m_ui.m_removeButton->isEnabled());
        if (QTreeWidgetItem *row = rowOfKind(selected, kind))
            row->setSelected(true);
        QCOMPARE(dialog.m_ui.m_removeButton->isEnabled(), enabled);
        dialog.m_ui.m_removeButton->click();
        QCOMPARE(dialog.selSrvWidget()->findServerItem(address) == nullptr, acts);
        // Once the server is gone nothing is left selected, so Remove must be disabled again. The
        // check applies only to rows where something was removed.
        QVERIFY(!dialog.m_ui.m_removeButton->isEnabled() || !acts);
    }

    void menuStates_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("setIp");
        QTest::addColumn<bool>("configure");

        QTest::newRow("link-local, reachable") << "169.254.1.2" << true << true << true;
        QTest::newRow("link-local, unreachable") << "169.254.1.2" << false << true << false;
        QTest::newRow("routable, reachable") << "10.0.0.1" << true << false << true;
        QTest::newRow("routable, unreachable") << "10.0.0.1" << false << false << false;
        QTest::newRow("IPv6 link-local, reachable") << "fe80::1" << true << false << true;
        QTest::newRow("IPv6 link-local, unreachable") << "fe80::1" << false << false << false;
    }

    void menuStates()
    {
        QFETCH(QString, address);
        QFETCH(bool, reachable);
        QFETCH(bool, setIp);
        QFETCH(bool, configure);

        const SearchMenuStates states = searchMenuStates(QHostAddress(address).toString(), reachable);
        QCOMPARE(states.setIpAddress, setIp);
        QCOMPARE(states.configure, configure);
    }

    // The warning runs an event loop; a server row selected with its own port
    // row is one server, warned about once, and no freed row is touched.
    void removeActivated()
    {
        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        const QHostAddress busy(QStringLiteral("192.0.2.20"));
        const QHostAddress idle(QStringLiteral("192.0.2.21"));
        CUsbDevSrvItem *busyRow = dialog.selSrvWidget()->addDeviceServer(serverWithDevice(busy), true);
        CUsbDevSrvItem *idleRow = dialog.selSrvWidget()->addDeviceServer(serverWithDevice(idle), true);
        // This state makes the device count as active, which is why its server is refused with a
        // warning while the other one, without it, is removed. The cast holds because
        // serverWithDevice() put exactly one device on port 2.
        static_cast<CUsbDeviceItem *>(busyRow->hubItem(2)->child(0))->setCachedState(1);
        busyRow->setSelected(true);
        busyRow->hubItem(2)->setSelected(true);
        idleRow->setSelected(true);
        idleRow->hubItem(2)->setSelected(true);

        // Has to be running first: removeFromMyDevices() does not return until its message box is
        // closed.
        ModalDriver driver(closeBoxes);
        dialog.removeFromMyDevices();
        QCOMPARE(driver.boxTexts,
                 QStringList{QStringLiteral("192.0.2.20 cannot be removed.\nPlease deactivate all its ports before you "
                                            "remove a RYX server.")});
        QVERIFY(dialog.selSrvWidget()->findServerItem(busy));
        QVERIFY(!dialog.selSrvWidget()->findServerItem(idle));
    }

    void greysDisallowedProtocol()
    {
        HostStub host;
        // One address to begin with, so that the check for an empty list after scan() proves
        // something.
        host.addresses = {QHostAddress(QStringLiteral("192.0.2.1"))};
        CSearchDlg dialog(nullptr, &host);
        MyDeviceServer v6;
        v6.address = QHostAddress(QStringLiteral("2001:db8::5"));
        MyDeviceServer v4;
        v4.address = QHostAddress(QStringLiteral("192.0.2.5"));
        CUsbDevSrvItem *row6 = dialog.selSrvWidget()->addMyDeviceServer(&v6);
        CUsbDevSrvItem *row4 = dialog.selSrvWidget()->addMyDeviceServer(&v4);
        // Both rows start enabled, so a disabled row afterwards is the work of scan().
        CUsbDevSrvItem::setEnabled(row6, true);
        CUsbDevSrvItem::setEnabled(row4, true);
        dialog.scanSrvWidget()->addDeviceServer(serverWithDevice(QHostAddress(QStringLiteral("192.0.2.9"))), true);

        // Both kinds of search are off, so no scanner is made, yet scan() still has to empty the
        // network list and the added addresses and judge the selection list anew.
        dialog.scan();
        QVERIFY(!row6->isEnabled());
        QVERIFY(!row6->isHidden());
        QVERIFY(row4->isEnabled());
        QCOMPARE(dialog.scanSrvWidget()->topLevelItemCount(), 0);
        QVERIFY(host.addresses.isEmpty());
        QVERIFY(!dialog.multicastScanner());
        QVERIFY(!dialog.rangeScanner());
        // v6 and v4 were declared after the dialog and are destroyed before it. Clearing the list
        // here removes the rows while the objects they were made from still exist.
        dialog.selSrvWidget()->clear();
    }

    // A rebuild inside the dialog filters with the quick-search text.
    void quickSearchFiltersRebuilds()
    {
        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        // The text is a regular expression, in which the backslashes make the dots stand for
        // themselves. It is set before the rows are added, so the filter has to be applied to rows
        // that come later.
        dialog.m_ui.m_quickSearchLE->setText(QStringLiteral("192\\.0\\.2\\.31"));
        CUsbDevSrvItem *other = dialog.scanSrvWidget()->addDeviceServer(serverWithDevice(QHostAddress(QStringLiteral("192.0.2.30"))), true);
        CUsbDevSrvItem *match = dialog.selSrvWidget()->addDeviceServer(serverWithDevice(QHostAddress(QStringLiteral("192.0.2.31"))), true);
        QVERIFY(other->isHidden());
        QVERIFY(!match->isHidden());
    }

    void progressScale_data()
    {
        QTest::addColumn<quint64>("sent");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("value");

        // The number of IPv4 addresses, 2^32, is too large for the int range of a progress bar.
        // Totals above INT_MAX are scaled to it: half of the space gives 2147483647 / 2, rounded
        // down to 1073741823.
        const quint64 whole = quint64(1) << 32;
        QTest::newRow("small total as it is") << quint64(2) << quint64(3) << 3 << 2;
        // The largest total that is still shown unscaled.
        QTest::newRow("int maximum as it is") << quint64(5) << quint64(INT_MAX) << INT_MAX << 5;
        QTest::newRow("whole space, start") << quint64(0) << whole << INT_MAX << 0;
        QTest::newRow("whole space, half") << whole / 2 << whole << INT_MAX << INT_MAX / 2;
        QTest::newRow("whole space, end") << whole << whole << INT_MAX << INT_MAX;
        // A total of 0 must not lead to a division by zero.
        QTest::newRow("nothing") << quint64(0) << quint64(0) << 0 << 0;
    }

    void progressScale()
    {
        QFETCH(quint64, sent);
        QFETCH(quint64, total);
        QFETCH(int, maximum);
        QFETCH(int, value);
        QCOMPARE(scanProgressMaximum(total), maximum);
        QCOMPARE(scanProgressValue(sent, total), value);
    }

    void rangeScan()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QVERIFY(ServerPeers::bringUpLoopback());
        Responder responders[3];
        for (int i = 0; i < 3; ++i)
            QVERIFY(responders[i].start(QHostAddress(QStringLiteral("127.0.0.%1").arg(i + 1))));
        CSearchSettings &options = searchSettings();
        options.ipRangeSearch = true;
        // The first range has 3 addresses and is enabled, the second has 9 and is not. A maximum
        // of 3 on the bar, not 12, shows that the disabled range is left out.
        options.ipRanges = {{QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.3")), true},
                            {QHostAddress(QStringLiteral("127.0.5.1")), QHostAddress(QStringLiteral("127.0.5.9")), false}};

        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Qt shortcuts fire only in an active window, and the F7 keys further down depend on that.
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.scan();
        QVERIFY(dialog.rangeScanner());
        // The scanner exists only after scan(), so the spy cannot be attached earlier; the wait
        // counts on finished not being emitted inside scan() itself.
        QSignalSpy finished(dialog.rangeScanner(), &CSlpRangeScanner::finished);
        QVERIFY(dialog.m_ui.m_scanProgressBar->isVisible());
        QVERIFY(finished.wait(5000));
        QCOMPARE(dialog.m_ui.m_scanProgressBar->maximum(), 3);
        QCOMPARE(dialog.m_ui.m_scanProgressBar->value(), 3);
        // The scan is finished once the last request is out, and answers may still be on their
        // way, so they get a wait of their own.
        QVERIFY(QTest::qWaitFor([&] { return host.replies.size() == 3; }, 3000));
        for (const Responder &responder : responders)
            QCOMPARE(responder.requests, 1);
        QCOMPARE(host.replies.first().second, QByteArray("reply of 127.0.0.1"));
        // The bar stays for about 2 s after a scan: after 1.5 s it must still be there, and within
        // another 1.5 s it must go.
        QTest::qWait(1500);
        QVERIFY(dialog.m_ui.m_scanProgressBar->isVisible());
        QVERIFY(QTest::qWaitFor([&] { return dialog.m_ui.m_scanProgressBar->isHidden(); }, 1500));

        // F7 within 2 s after a scan: the old hide must not take the new bar.
        dialog.scan();
        QSignalSpy again(dialog.rangeScanner(), &CSlpRangeScanner::finished);
        QVERIFY(again.wait(5000));
        // Takes effect with the next scan. The range holds 256 * 256 = 65536 addresses, enough for
        // the scan to be still running after the waits below.
        options.ipRanges = {{QHostAddress(QStringLiteral("127.1.0.0")), QHostAddress(QStringLiteral("127.1.255.255")), true}};
        QTest::qWait(500);
        QTest::keyClick(&dialog, Qt::Key_F7);
        QCOMPARE(dialog.m_ui.m_scanProgressBar->maximum(), 65536);
        // The scan before ended about 500 ms before the key, so its delayed hide would fall about
        // 1.5 s into this wait and take the new bar away.
        QTest::qWait(2000);
        QVERIFY(dialog.m_ui.m_scanProgressBar->isVisible());

        // F7 during a scan: the running scanner goes at once, the bar starts over.
        QPointer<CSlpRangeScanner> running = dialog.rangeScanner();
        const int before = dialog.m_ui.m_scanProgressBar->value();
        // The bar has to be well on its way, or the later check for a smaller value could not tell
        // a restart from a scan that went on.
        QVERIFY(before > 100);
        QTest::keyClick(&dialog, Qt::Key_F7);
        // The QPointer is null only once the object is destroyed. No event loop wait lies between
        // the key and this line, so the scanner must be deleted during the key press itself.
        QVERIFY(running.isNull());
        QVERIFY(dialog.rangeScanner());
        QVERIFY(dialog.m_ui.m_scanProgressBar->value() < before);
        QVERIFY(dialog.m_ui.m_scanProgressBar->isVisible());

        // The whole IPv4 space: a positive maximum and a walk that goes on.
        options.ipRanges = {{QHostAddress(QStringLiteral("0.0.0.0")), QHostAddress(QStringLiteral("255.255.255.255")), true}};
        dialog.scan();
        // Converted straight to int, 2^32 would become 0, and a bar with minimum and maximum 0
        // shows only a busy sign.
        QCOMPARE(dialog.m_ui.m_scanProgressBar->maximum(), INT_MAX);
        QSignalSpy sent(dialog.rangeScanner(), &CSlpRangeScanner::packetSent);
        QVERIFY(sent.wait(2000));
        QVERIFY(dialog.m_ui.m_scanProgressBar->isVisible());
        // At this scale one packet is worth less than half a step, so the value may still be 0
        // after the first ones; only a negative value would be wrong.
        QVERIFY(dialog.m_ui.m_scanProgressBar->value() >= 0);
    }

    void multicastScan_data()
    {
        QTest::addColumn<bool>("mcSearch");
        QTest::addColumn<bool>("interfaceEnabled");
        QTest::addColumn<int>("sockets"); // -1: no scanner

        QTest::newRow("an enabled interface gets a socket") << true << true << 1;
        // mcSearch alone decides whether there is a scanner. A disabled interface leaves the
        // scanner in place and only gets no socket, hence 0 here and -1 in the next row.
        QTest::newRow("a disabled interface gets none") << true << false << 0;
        QTest::newRow("mcSearch off: no scanner") << false << true << -1;
    }

    void multicastScan()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(bool, mcSearch);
        QFETCH(bool, interfaceEnabled);
        QFETCH(int, sockets);

        QString output;
        // A veth pair is a virtual cable with two ends, which gives the case two network
        // interfaces without any hardware.
        QVERIFY2(PrivateNetwork::addVethPair(40, QStringLiteral("02:00:00:00:00:40"), QStringLiteral("02:00:00:00:00:41"), &output),
                 qPrintable(output));
        QVERIFY2(PrivateNetwork::runAll({{"ip", "addr", "add", "10.9.0.1/24", "dev", "ryx40"},
                                         {"ip", "addr", "add", "10.9.0.2/24", "dev", "ryx41"},
                                         {"ip", "link", "set", "ryx40", "up"},
                                         {"ip", "link", "set", "ryx41", "up"},
                                         {"ip", "link", "set", "lo", "up"}},
                                        output),
                 qPrintable(output));
        // An end has carrier only while its partner is up too, and that may take a moment after
        // "ip link set" returns.
        QVERIFY(PrivateNetwork::waitForCarrier({QStringLiteral("ryx40"), QStringLiteral("ryx41")}));

        CSearchSettings &options = searchSettings();
        options.mcSearch = mcSearch;
        // The second address is disabled in each row, so a count of 2 would mean that the setting
        // is ignored.
        options.mcAddresses = {{QHostAddress(QStringLiteral("10.9.0.1")), interfaceEnabled},
                               {QHostAddress(QStringLiteral("10.9.0.2")), false}};
        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        dialog.scan();
        if (sockets < 0) {
            QVERIFY(!dialog.multicastScanner());
            return;
        }
        QVERIFY(dialog.multicastScanner());
        // Counts the sockets as children of the scanner and so depends on the scanner being their
        // parent.
        QCOMPARE(dialog.multicastScanner()->findChildren<CSlpSocket *>().size(), sockets);
    }

    // The request leaves through the near end of the link and reaches a
    // device server on the far end, in a network of its own; its answer
    // comes back through the scanner to the main window.
    void multicastReply()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        if (PrivateNetwork::toolPath(QStringLiteral("nsenter")).isEmpty())
            QSKIP("nsenter is not installed");
        OtherNetwork far;
        QString error;
        QVERIFY2(far.create(&error), qPrintable(error));
        QVERIFY2(far.linkTo(QStringLiteral("ryxnear"), QStringLiteral("10.9.0.1/24"), QStringLiteral("ryxfar"),
                            QStringLiteral("10.9.0.2/24"), &error),
                 qPrintable(error));
        // The near end runs only once the far end is up as well.
        QVERIFY(PrivateNetwork::waitForCarrier({QStringLiteral("ryxnear")}));

        SimSlpResponder responder;
        {
            // On Linux a socket stays in the network namespace in which it was opened. The
            // responder is declared outside this block but started inside it, so it goes on
            // answering from the far end after the block has ended.
            NetworkScope there(&far);
            QVERIFY(there.isEntered());
            SimSlpResponderConfig config;
            config.bindAddress = QHostAddress::AnyIPv4;
            config.address = QHostAddress(QStringLiteral("10.9.0.2"));
            // A multicast request reaches a receiver only if it has joined the group on the
            // interface where the request arrives, here the far end.
            config.joinGroups = true;
            config.interfaceName = QStringLiteral("ryxfar");
            QVERIFY2(responder.start(config, &error), qPrintable(error));
        }

        CSearchSettings &options = searchSettings();
        options.mcSearch = true;
        options.mcAddresses = {{QHostAddress(QStringLiteral("10.9.0.1")), true}};
        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        dialog.scan();
        QVERIFY(dialog.multicastScanner());
        QVERIFY(QTest::qWaitFor([&] { return !host.replies.isEmpty(); }, 5000));
        QCOMPARE(host.replies.first().first, QHostAddress(QStringLiteral("10.9.0.2")));
        QCOMPARE(host.replies.first().second, responder.replyDatagram());
    }

    void setIpAddr_data()
    {
        QTest::addColumn<bool>("agent");
        QTest::addColumn<QString>("typed"); // empty: Cancel
        QTest::addColumn<bool>("replaceRow");
        // The text of the one message box expected; empty when none may appear.
        QTest::addColumn<QString>("box");

        QTest::newRow("the server's own address") << true << "169.254.1.2" << false << "169.254.1.2 already exists.";
        QTest::newRow("a new address") << true << "10.0.0.5" << false << "";
        QTest::newRow("the row replaced while the dialog is open") << true << "10.0.0.6" << true << "";
        QTest::newRow("no agent") << false << "" << false << "";
    }

    void setIpAddr()
    {
        RYX_RUN_IN_PRIVATE_NETWORK();
        QFETCH(bool, agent);
        QFETCH(QString, typed);
        QFETCH(bool, replaceRow);
        QFETCH(QString, box);

        QVERIFY(ServerPeers::bringUpLoopback());
        QVERIFY(PrivateNetwork::run({"ip", "addr", "add", "169.254.1.2/32", "dev", "lo"}));
        FakeService service;
        QString error;
        QVERIFY2(service.start(FakeService::Script(), &error), qPrintable(error));
        QVERIFY(service.writePorts());
        ServerPeers::SnmpAgent snmpd;
        if (agent) {
            const QString program = ServerPeers::programPath(QStringLiteral("snmpd"));
            RYX_REQUIRE_PEER(program, "snmpd");
            // The agent's mask and gateway differ from what the dialog shows without an answer, so
            // the checks below can tell whether the values were fetched.
            QVERIFY2(snmpd.start(program, QStringLiteral("169.254.1.2"), {},
                                 {{SnmpOids::IpAddressSuffix, "ipaddress 169.254.1.2"},
                                  {SnmpOids::NetmaskSuffix, "ipaddress 255.255.240.0"},
                                  {SnmpOids::GatewaySuffix, "ipaddress 169.254.0.1"}},
                                 error),
                     qPrintable(error));
        }

        // The server's settings in both stores: they must move whole.
        const QStringList keys{QStringLiteral("slot 1/portKey"), QStringLiteral("autoConnectMask"),
                               QStringLiteral("certSha256"), QStringLiteral("slot 2/pluginMode")};
        QSettings::Scope scope;
        QSettings::Format format;
        // Fills both arguments by reference. The case works with the system file, so it checks the
        // scope before it writes there.
        settingsScopeAndFormat(scope, format);
        QCOMPARE(scope, QSettings::SystemScope);
        {
            // Both objects end with this block, and the QSettings destructor writes pending values
            // out, so the files are complete before the dialog is used.
            QSettings system(format, QSettings::SystemScope, QCoreApplication::organizationName(),
                             QCoreApplication::applicationName());
            QSettings user(format, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
            for (const QString &key : keys) {
                // Each store gets its own text under the same key, so a value moved into the wrong
                // store is noticed.
                system.setValue(QStringLiteral("slots/169.254.1.2/") + key, key + QStringLiteral(" system"));
                user.setValue(QStringLiteral("slots/169.254.1.2/") + key, key + QStringLiteral(" user"));
            }
        }

        const QHostAddress old(QStringLiteral("169.254.1.2"));
        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        CUsbDevSrvWidget *network = dialog.scanSrvWidget();
        CUsbDevSrvWidget *selection = dialog.selSrvWidget();
        // setIpAddr() is called without arguments and takes its server from the current row of the
        // network list.
        network->setCurrentItem(network->addDeviceServer(serverWithDevice(old, QStringLiteral("RYX-LL")), true));
        selection->addDeviceServer(serverWithDevice(old, QStringLiteral("RYX-LL")), true);

        QHostAddress shownAddress;
        // No real prefix length, so the check below fails if the dialog never opened.
        int shownPrefix = -1;
        QHostAddress shownGateway;
        // Runs inside setIpAddr(), while the dialog is open. It captures local variables by
        // reference, which is sound because the driver is declared after them and destroyed first.
        ModalDriver driver([&](QWidget *modal) {
            if (auto *setIp = qobject_cast<CSetIpDlg *>(modal)) {
                // Read before anything is typed, so these are the values that the flow itself has
                // filled in.
                shownAddress = setIp->ipAddress();
                shownPrefix = setIp->prefixLength();
                shownGateway = setIp->gateway();
                // Deletes the row from which the flow started and adds another for the same
                // address. A row pointer kept from before the dialog opened would now dangle, so
                // the flow can succeed only by searching for the address again.
                if (replaceRow) {
                    delete network->findServerItem(old);
                    network->addDeviceServer(serverWithDevice(old, QStringLiteral("RYX-LL")), true);
                }
                if (typed.isEmpty()) {
                    setIp->reject();
                    return;
                }
                setIp->m_ipAddrEdit->setText(typed);
                setIp->setPrefixLength(20);
                setIp->m_okButton->click();
                return;
            }
            closeBoxes(modal);
        });
        dialog.setIpAddr();

        QCOMPARE(shownAddress, old);
        // Without an answer the flow sets no prefix: the field keeps the
        // classful default that the address gave it.
        QCOMPARE(shownPrefix, agent ? 20 : 16);
        QCOMPARE(shownGateway, agent ? QHostAddress(QStringLiteral("169.254.0.1")) : QHostAddress());
        QCOMPARE(driver.boxTexts, box.isEmpty() ? QStringList() : QStringList{box});
        // Cancel and a refused address must end alike: no request is sent and both lists keep the
        // server.
        if (typed.isEmpty() || !box.isEmpty()) {
            QVERIFY(host.setIpCalls.isEmpty());
            QVERIFY(network->findServerItem(old));
            QVERIFY(selection->findServerItem(old));
            return;
        }

        const QHostAddress moved(typed);
        QCOMPARE(host.setIpCalls.size(), 1);
        QCOMPARE(host.setIpCalls.first().name, QStringLiteral("RYX-LL"));
        QCOMPARE(host.setIpCalls.first().address, moved);
        QCOMPARE(host.setIpCalls.first().netmask, QHostAddress(QStringLiteral("255.255.240.0")));
        QCOMPARE(host.setIpCalls.first().gateway, QHostAddress(QStringLiteral("169.254.0.1")));
        // The network list loses the row, while the selection list keeps its single entry, now
        // under the new address and disabled.
        QVERIFY(!network->findServerItem(old));
        QCOMPARE(selection->topLevelItemCount(), 1);
        QVERIFY(!selection->findServerItem(old));
        QVERIFY(selection->findServerItem(moved));
        QVERIFY(!selection->findServerItem(moved)->isEnabled());

        QSettings system(format, QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
        QSettings user(format, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
        const QString newGroup = QStringLiteral("slots/") + typed + QLatin1Char('/');
        for (const QString &key : keys) {
            QCOMPARE(system.value(newGroup + key).toString(), key + QStringLiteral(" system"));
            // For a missing key a user-scope QSettings falls back to the system file, so a lost
            // user value would appear here with the ending " system" instead of being empty.
            QCOMPARE(user.value(newGroup + key).toString(), key + QStringLiteral(" user"));
        }
        // Shows that the store holds groups at all; in an empty one the two checks for the old
        // address would pass without meaning.
        QVERIFY(!system.childGroups().isEmpty());
        system.beginGroup(QStringLiteral("slots"));
        user.beginGroup(QStringLiteral("slots"));
        // Looks for the group as a whole, so a single key left behind under the old address is
        // found as well.
        QVERIFY(!system.childGroups().contains(old.toString()));
        QVERIFY(!user.childGroups().contains(old.toString()));
        // The service, which writes the system file, was told the same.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The message reaches the service on its own time, so the list is searched again
                // until 3 s have passed. Removals do not count, and the value must be the one from
                // the system store.
                for (const auto &change : service.storedChanges()) {
                    if (!change.remove && change.key == newGroup + QStringLiteral("certSha256")
                        && change.value.toString() == QStringLiteral("certSha256 system"))
                        return true;
                }
                return false;
            },
            3000));
    }

    void startBrowser_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("url");

        QTest::newRow("IPv4") << "10.0.0.5" << "http://10.0.0.5";
        // An IPv6 address stands in brackets in a URL, and the % before its scope is written %25,
        // because a bare % would begin an escape.
        QTest::newRow("IPv6 with scope") << "fe80::1%lo" << "http://[fe80::1%25lo]";
    }

    void startBrowser()
    {
        QFETCH(QString, address);
        QFETCH(QString, url);

        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        CUsbDevSrvItem *row = dialog.scanSrvWidget()->addDeviceServer(makeServer(QHostAddress(address)), true);
        dialog.scanSrvWidget()->setCurrentItem(row);
        UrlCatcher urls;
        // While this is set, Qt passes http addresses to the catcher and opens no browser. The
        // slot has run by the time startBrowser() returns.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &urls, "open");
        dialog.startBrowser();
        // Taken back before the checks: a failed QCOMPARE leaves the function, and the handler
        // would then still point to the destroyed catcher.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(urls.urls.size(), 1);
        QCOMPARE(urls.urls.first().toString(), url);
    }

    void picture()
    {
        HostStub host;
        CSearchDlg dialog(nullptr, &host);
        dialog.restoreSettings();
        dialog.scanSrvWidget()->addDeviceServer(serverWithDevice(QHostAddress(QStringLiteral("192.168.1.20")), QStringLiteral("RYX-20")), true);
        dialog.scanSrvWidget()->addDeviceServer(serverWithDevice(QHostAddress(QStringLiteral("169.254.7.8"))), false);
        dialog.selSrvWidget()->addDeviceServer(serverWithDevice(QHostAddress(QStringLiteral("192.168.1.30"))), true);
        MyDeviceServer cached;
        cached.address = QHostAddress(QStringLiteral("192.168.1.40"));
        cached.addOrUpdatePort(0x1111, 1, 1, false);
        dialog.selSrvWidget()->addMyDeviceServer(&cached);
        // No scan runs in this case, so the bar is set by hand to 40 of 100 to appear in the
        // picture.
        dialog.m_ui.m_scanProgressBar->setRange(0, 100);
        dialog.m_ui.m_scanProgressBar->setValue(40);
        dialog.m_ui.m_scanProgressBar->show();
        QVERIFY(saveDialogPicture(dialog, QStringLiteral("searchdlg")));
        // cached is destroyed before the dialog, so the row made from it is removed first.
        dialog.selSrvWidget()->clear();
    }

private:
    // As a member it exists before initTestCase() runs and lasts until the last case is over.
    TestSettingsSandbox m_sandbox;
};

QTEST_MAIN(TestSearchDlg)
#include "tst_searchdlg.moc"
