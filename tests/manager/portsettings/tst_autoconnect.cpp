/*
 * Runs the port and server Auto-Connect dialogs through their edit flows and checks the mask that
 * is sent to the service and lands in the settings file. A data row may store a mask first; the
 * action on the dialog is then queued before the flow is called, because the flow returns only
 * after its modal dialog has closed. The recorded changes and the file read back must both match
 * the row. A second test builds the server dialog directly and checks its grid.
 */
#include "portsettingsrig.h"

#include <manager/src/portautocondlg.h>
#include <manager/src/portsettingsflows.h>
#include <manager/src/setautoconnectdlg.h>

#include "ui_portautocondlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QtTest>

class Tst_autoconnect : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void stored_data();
    void stored();
    void serverLayout_data();
    void serverLayout();

private:
    StoreRig m_rig;
};

void Tst_autoconnect::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

void Tst_autoconnect::init()
{
    // Qt Test calls init() before each data row. Without it the 7 stored by the "port 2 ticked"
    // row would remain for the "no mask" row, whose flip would then untick port 1 and send 6
    // instead of 1.
    clearSystemKeys();
}

enum class Dialog { Port, Server };

void Tst_autoconnect::stored_data()
{
    QTest::addColumn<Dialog>("dialog");
    QTest::addColumn<QString>("server");
    QTest::addColumn<unsigned>("port"); // the port dialog's port, the server dialog's count
    QTest::addColumn<QVariant>("storedMask"); // invalid: absent
    QTest::addColumn<QList<unsigned>>("toggled"); // boxes flipped before OK
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QStringList>("entries");

    const QString server = TestServer.toString();
    const QString key = serverKey(QStringLiteral("autoConnect"));
    auto entry = [&](unsigned mask) { return QStringList{key + QLatin1Char('=') + QString::number(mask)}; };
    using Ports = QList<unsigned>;
    // Port n has bit n - 1. 5 is binary 101, ports 1 and 3: without port 3 it is 1, and with port
    // 2 added, in the next row, 7.
    QTest::newRow("port dialog, mask 5, port 3 unticked") << Dialog::Port << server << 3u << QVariant(5u) << Ports{3} << true << entry(1);
    QTest::newRow("port dialog, mask 5, port 2 ticked") << Dialog::Port << server << 2u << QVariant(5u) << Ports{2} << true << entry(7);
    QTest::newRow("port dialog, no mask, port 1 ticked") << Dialog::Port << server << 1u << QVariant() << Ports{1} << true << entry(1);
    QTest::newRow("port dialog, OK without a change") << Dialog::Port << server << 3u << QVariant(5u) << Ports{} << true << entry(5);
    // The bit number wraps at 32: (33 - 1) modulo 32 is 0, the bit of port 1.
    QTest::newRow("port dialog, port 33 shares bit 0") << Dialog::Port << server << 33u << QVariant(0u) << Ports{33} << true << entry(1);
    QTest::newRow("port dialog, Cancel") << Dialog::Port << server << 3u << QVariant(5u) << Ports{3} << false << QStringList();
    QTest::newRow("port dialog, null address") << Dialog::Port << QString() << 3u << QVariant() << Ports{3} << true << QStringList();
    // 0xFF covers ports 1 to 8. With 4 ports, OK alone cuts it to bits 0 to 3.
    QTest::newRow("server dialog, 4 ports, 0xFF") << Dialog::Server << server << 4u << QVariant(0xFFu) << Ports{} << true << entry(0x0F);
    // The boxes end at port 20, yet ports 21 to 24 are within the count, so their bits pass
    // through: 0xF00001 plus port 2's bit is 0xF00003.
    QTest::newRow("server dialog, 24 ports, bits 20 to 23 kept") << Dialog::Server << server << 24u << QVariant(0xF00001u) << Ports{2} << true << entry(0xF00003);
    // Here bits 20 to 31 lie above the count and go; ticking port 20 leaves bit 19 alone, 0x80000.
    QTest::newRow("server dialog, 20 ports, bits above cleared") << Dialog::Server << server << 20u << QVariant(0xFFF00000u) << Ports{20} << true << entry(0x80000);
    QTest::newRow("server dialog, Cancel") << Dialog::Server << server << 4u << QVariant(1u) << Ports{2} << false << QStringList();
    QTest::newRow("server dialog, null address") << Dialog::Server << QString() << 4u << QVariant() << Ports{2} << true << QStringList();
}

void Tst_autoconnect::stored()
{
    QFETCH(Dialog, dialog);
    QFETCH(QString, server);
    QFETCH(unsigned, port);
    QFETCH(QVariant, storedMask);
    QFETCH(QList<unsigned>, toggled);
    QFETCH(bool, accept);
    QFETCH(QStringList, entries);

    const QHostAddress address(server);
    if (storedMask.isValid())
        writeSystemKeys({{serverKey(QStringLiteral("autoConnect")), storedMask}});
    // Taken after the mask is written, so a change to any other key shows up as a difference
    // below.
    const QMap<QString, QString> before = systemKeys();

    PortEditOutcome outcome = PortEditOutcome::Cancelled;
    const auto changes = m_rig.changesDuring([&] {
        onNextModal([&](QDialog *shown) {
            if (dialog == Dialog::Port) {
                auto *portDialog = qobject_cast<PortAutoConDlg *>(shown);
                QVERIFY(portDialog);
                QCheckBox *box = portDialog->ui()->portAutoConCB;
                if (!toggled.isEmpty())
                    box->setChecked(!box->isChecked());
            } else {
                auto *serverDialog = qobject_cast<SetAutoConnectDlg *>(shown);
                QVERIFY(serverDialog);
                for (unsigned row : toggled)
                    serverDialog->portBox(row)->setChecked(!serverDialog->portBox(row)->isChecked());
            }
            accept ? shown->accept() : shown->reject();
        });
        outcome = dialog == Dialog::Port ? editPortAutoConnect(nullptr, address, port)
                                         : editServerAutoConnect(nullptr, address, port);
    });

    QCOMPARE(entryTexts(changes), entries);
    // OK gives Stored even for a null address, where nothing is sent.
    QCOMPARE(outcome, accept ? PortEditOutcome::Stored : PortEditOutcome::Cancelled);
    QMap<QString, QString> expected = before;
    if (!entries.isEmpty())
        expected.insert(serverKey(QStringLiteral("autoConnect")), entries.first().section(QLatin1Char('='), 1));
    QCOMPARE(systemKeys(), expected);
    // Nothing lands directly under slots, as it would for an empty group name.
    QSettings file = systemFile();
    // childKeys() lists only keys directly in the group, so those in the server's own subgroup do
    // not count.
    file.beginGroup(QStringLiteral("slots"));
    QCOMPARE(file.childKeys(), QStringList());
}

void Tst_autoconnect::serverLayout_data()
{
    QTest::addColumn<unsigned>("portCount");
    QTest::addColumn<int>("visibleBoxes");
    QTest::addColumn<bool>("columnGap");

    QTest::newRow("no ports") << 0u << 0 << false;
    QTest::newRow("4 ports, one column") << 4u << 4 << false;
    QTest::newRow("10 ports, one column") << 10u << 10 << false;
    QTest::newRow("16 ports, two columns") << 16u << 16 << true;
    QTest::newRow("24 ports, 20 rows") << 24u << 20 << true;
}

void Tst_autoconnect::serverLayout()
{
    QFETCH(unsigned, portCount);
    QFETCH(int, visibleBoxes);
    QFETCH(bool, columnGap);

    SetAutoConnectDlg dialog(portCount, TestServer, nullptr);
    dialog.show();
    int visible = 0;
    // All 20 boxes exist whatever the count; the surplus ones are hidden. isVisible() needs the
    // dialog shown first.
    for (unsigned port = 1; port <= 20; ++port)
        visible += dialog.portBox(port)->isVisible() ? 1 : 0;
    QCOMPARE(visible, visibleBoxes);
    auto *grid = dialog.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    // Column 1 separates the two port columns; itemAtPosition() gives null for an empty cell.
    QLayoutItem *gap = grid->itemAtPosition(0, 1);
    QCOMPARE(gap && gap->spacerItem(), columnGap);
    if (portCount == 16) {
        // Port 11 heads the right column.
        QCOMPARE(grid->itemAtPosition(0, 2)->widget(), dialog.portBox(11));
    }
}

QTEST_MAIN(Tst_autoconnect)
#include "tst_autoconnect.moc"
