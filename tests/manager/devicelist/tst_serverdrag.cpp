/*
 * Tests for dragging servers between device lists: which list takes a drop from which source, what
 * a drag carries, what a drop does to the target's rows and how far the mouse must move before a
 * drag starts. No real drag is run. The tests call acceptsDropFrom, createDragData and dropServers
 * directly, and the threshold test sends mouse events to a widget that counts drags. Rows come
 * from addServer, which puts two devices under a server, and the dialogs share one host stub.
 */
#include "devicerig.h"

#include <manager/src/csearchdlg.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbdevsrvmimedata.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/searchdlghost.h>

#include <tests/support/storerig.h>

#include <QApplication>
#include <QMouseEvent>
#include <QtTest>

#include <memory>

namespace {

const QHostAddress First(QStringLiteral("192.0.2.10"));
const QHostAddress Second(QStringLiteral("192.0.2.11"));

// Gives the search dialogs a host with no effects. The address list is handed out by reference,
// and the one stub lives as long as the test object, so added addresses stay visible to later
// dialogs.
class HostStub : public SearchDlgHost
{
public:
    void slpProcessReply(const QHostAddress &, const QByteArray &) override {}
    void sendSetIpRequest(const QString &, const QHostAddress &, const QHostAddress &, const QHostAddress &) override
    {
    }
    void editOptions(COptionsDlg *) override {}
    QList<QHostAddress> &addedServerAddresses() override { return addresses; }

    QList<QHostAddress> addresses;
};

// A server with devices on ports 3 and 4.
CUsbDevSrvItem *addServer(CUsbDevSrvWidget &widget, const QHostAddress &address)
{
    CUsbDeviceServer *server = makeServer(address);
    server->setVersionWords(104, 0, 0, 0);
    addDevice(*server, HandDevice());
    HandDevice other;
    other.port = 4;
    other.busno = 8;
    other.productId = 0x9999;
    addDevice(*server, other);
    return widget.addDeviceServer(server, true);
}

// Replaces startDrag with a counter. The real one would start a drag with its own event loop,
// which a test without a user could not end.
class RecordingWidget : public CUsbDevSrvWidget
{
public:
    int drags = 0;

protected:
    void startDrag(Qt::DropActions) override { ++drags; }
};

} // namespace

class Tst_serverdrag : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void dropTest_data();
    void dropTest();
    void payload_data();
    void payload();
    void dropUpdatesKnownServer();
    void rowGoneDuringDrag();
    void threshold_data();
    void threshold();

private:
    StoreRig m_rig;
    HostStub m_host;
};

void Tst_serverdrag::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    setUpDeviceList();
}

void Tst_serverdrag::cleanup()
{
    // Objects released with deleteLater wait for an event loop; handing out the deferred deletes
    // here keeps them from lingering into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void Tst_serverdrag::dropTest_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("network list to selection list") << "network" << "selection" << true;
    QTest::newRow("selection list to network list") << "selection" << "network" << false;
    QTest::newRow("main list to selection list") << "main" << "selection" << false;
    QTest::newRow("another dialog's network list") << "other network" << "selection" << false;
    QTest::newRow("selection list onto itself") << "selection" << "selection" << false;
    QTest::newRow("no widget") << "none" << "selection" << false;
}

void Tst_serverdrag::dropTest()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(bool, accepted);

    CSearchDlg dialog(nullptr, &m_host);
    CSearchDlg other(nullptr, &m_host);
    CUsbDevSrvWidget mainList;
    // A source that is no list at all: the drop check must turn down a plain QObject without
    // treating it as a widget.
    QObject plain;
    const QMap<QString, QObject *> lists{{QStringLiteral("network"), dialog.scanSrvWidget()},
                                         {QStringLiteral("selection"), dialog.selSrvWidget()},
                                         {QStringLiteral("other network"), other.scanSrvWidget()},
                                         {QStringLiteral("main"), &mainList},
                                         {QStringLiteral("none"), &plain}};
    // The cast holds because the table uses just "selection" and "network" as targets. A row with
    // "none" as target would cast a plain QObject to a list.
    const auto *to = static_cast<CUsbDevSrvWidget *>(lists.value(target));
    QCOMPARE(to->acceptsDropFrom(lists.value(source)), accepted);
}

void Tst_serverdrag::payload_data()
{
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QStringList>("servers");
    QTest::newRow("server with one of its ports") << QStringList{"server 1", "port 1/3"} << QStringList{"192.0.2.10"};
    QTest::newRow("two ports of one server") << QStringList{"port 1/3", "port 1/4"} << QStringList{"192.0.2.10"};
    QTest::newRow("ports of two servers in selection order")
        << QStringList{"port 2/4", "port 1/3"} << QStringList{"192.0.2.11", "192.0.2.10"};
    QTest::newRow("a device row alone") << QStringList{"device 1/3"} << QStringList();
}

void Tst_serverdrag::payload()
{
    QFETCH(QStringList, selected);
    QFETCH(QStringList, servers);

    CUsbDevSrvWidget widget;
    addMainColumns(widget);
    widget.setSelectionMode(QAbstractItemView::ExtendedSelection);
    CUsbDevSrvItem *rows[] = {addServer(widget, First), addServer(widget, Second)};
    for (const QString &name : selected) {
        // "port 2/4" gives "2/4" after the space and "2" before the slash, so index 1, the second
        // server; the port below is 4. "server 1" has no slash, so its port reads as 0 and is not
        // used.
        CUsbDevSrvItem *server = rows[name.section(QLatin1Char(' '), 1).section(QLatin1Char('/'), 0, 0).toInt() - 1];
        const int port = name.section(QLatin1Char('/'), 1).toInt();
        if (name.startsWith(QLatin1String("server")))
            server->setSelected(true);
        else if (name.startsWith(QLatin1String("port")))
            server->hubItem(port)->setSelected(true);
        else
            server->hubItem(port)->child(0)->setSelected(true);
    }

    const std::unique_ptr<CUsbDevSrvMimeData> data(widget.createDragData());
    QStringList dragged;
    for (const CUsbDevSrvItem *row : data->items())
        dragged.append(row->address().toString());
    QCOMPARE(dragged, servers);
    QCOMPARE(data->keys().size(), servers.size());
    QVERIFY(data->formats().isEmpty());
}

void Tst_serverdrag::dropUpdatesKnownServer()
{
    CSearchDlg dialog(nullptr, &m_host);
    CUsbDevSrvWidget *network = dialog.scanSrvWidget();
    CUsbDevSrvWidget *selection = dialog.selSrvWidget();
    CUsbDevSrvItem *dragged = addServer(*network, First);
    // The certificates depend on the machine. If none are found, neither row is given one and the
    // comparison below still holds.
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(QStringLiteral("/etc/ssl/certs/*.pem"),
                                                                         QSsl::Pem, QSslCertificate::PatternSyntax::Wildcard);
    if (!certificates.isEmpty())
        dragged->peerCertificate = certificates.first();
    CUsbDevSrvItem *known = addServer(*selection, First);
    known->sslErrors.append(QSslError(QSslError::UnspecifiedError));
    const int before = selection->topLevelItemCount();

    CUsbDevSrvMimeData data;
    data.addItem(dragged);
    data.addItem(dragged);
    QCOMPARE(data.items().size(), 1);
    const QList<CUsbDevSrvItem *> rows = selection->dropServers(&data, network);

    // The drop returns the row that was there already, brought up to date; a second row for the
    // same address would change the count checked next.
    QCOMPARE(rows, QList<CUsbDevSrvItem *>{known});
    QCOMPARE(selection->topLevelItemCount(), before);
    QCOMPARE(known->deviceServer(), dragged->deviceServer());
    QCOMPARE(known->peerCertificate, dragged->peerCertificate);
    QVERIFY(known->sslErrors.isEmpty());
}

void Tst_serverdrag::rowGoneDuringDrag()
{
    CSearchDlg dialog(nullptr, &m_host);
    CUsbDevSrvWidget *network = dialog.scanSrvWidget();
    CUsbDevSrvWidget *selection = dialog.selSrvWidget();
    CUsbDevSrvItem *gone = addServer(*network, First);
    CUsbDevSrvMimeData data;
    data.addItem(gone);
    data.addItem(addServer(*network, Second));
    const int before = selection->topLevelItemCount();

    // A rebuild inside the drag's event loop deleted the first row.
    delete gone;
    // The payload was given two rows and one is now deleted, so dropServers has to skip the dead
    // one without touching it and add just the second.
    const QList<CUsbDevSrvItem *> rows = selection->dropServers(&data, network);

    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first()->address(), Second);
    QCOMPARE(selection->topLevelItemCount(), before + 1);
}

void Tst_serverdrag::threshold_data()
{
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("dy");
    QTest::addColumn<bool>("button");
    QTest::addColumn<int>("drags");
    // With a distance of 10 the first case moves 5 and 4, sum 9, and the second 5 and 5, sum 10.
    // Subtracting the half instead of halving twice keeps the sum exact for odd values: 11 gives 5
    // and 6.
    const int distance = QApplication::startDragDistance();
    QTest::newRow("one pixel short, summed over both axes") << distance / 2 << distance - distance / 2 - 1 << true << 0;
    QTest::newRow("the distance, summed over both axes") << distance / 2 << distance - distance / 2 << true << 1;
    QTest::newRow("far, without the button") << 3 * distance << 0 << false << 0;
}

void Tst_serverdrag::threshold()
{
    QFETCH(int, dx);
    QFETCH(int, dy);
    QFETCH(bool, button);
    QFETCH(int, drags);

    RecordingWidget widget;
    addMainColumns(widget);
    widget.resize(400, 300);
    addServer(widget, First);
    const QPoint start(40, 10);
    QMouseEvent press(QEvent::MouseButtonPress, start, widget.viewport()->mapToGlobal(start), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget.viewport(), &press);
    const QPoint end = start + QPoint(dx, dy);
    // A move has no button of its own; the held buttons are in the argument after it, which is
    // what the case without the button leaves empty.
    QMouseEvent move(QEvent::MouseMove, end, widget.viewport()->mapToGlobal(end), Qt::NoButton,
                     button ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget.viewport(), &move);

    QCOMPARE(widget.drags, drags);
}

QTEST_MAIN(Tst_serverdrag)
#include "tst_serverdrag.moc"
