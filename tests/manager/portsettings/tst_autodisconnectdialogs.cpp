/*
 * Checks how the port and server Auto-Disconnect dialogs load, limit and save a port's minutes,
 * its tick and its prolongation. Both dialogs are reduced to the same three controls, so one test
 * body and one table serve the two of them. The load and save tests write the settings, queue an
 * action for the modal dialog and then call the edit flow, which returns once that action has
 * closed the dialog. The prolongation test builds the dialogs itself and never shows them. Saving
 * is checked twice, in the entries sent to the service and in the file.
 */
#include "portsettingsrig.h"

#include <manager/src/portautodiscondlg.h>
#include <manager/src/portsettingsflows.h>
#include <manager/src/setautodisconnectdlg.h>

#include "ui_portautodiscondlg.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QSpacerItem>
#include <QSpinBox>
#include <QtTest>

namespace {

enum class Dialog { Port, Server };

using StoredKeys = QMap<QString, QVariant>;

// The three controls of one row, whichever dialog has it.
struct Row
{
    QCheckBox *port;
    // The load rows fix its range at 1 to 9999: a stored 0 shows as 1 and 12000 as 9999.
    QSpinBox *minutes;
    QCheckBox *prolongation;
};

// The port dialog has a single row, so port is ignored for it. Any other dialog is taken to be the
// server dialog, whose rows are looked up by port number starting at 1. The pointers belong to the
// dialog and must not be used after it is gone.
Row rowOf(QDialog *dialog, unsigned port)
{
    if (auto *one = qobject_cast<PortAutoDisconDlg *>(dialog))
        return {one->ui()->portCB, one->ui()->timeoutSB, one->ui()->prolongCB};
    auto *server = qobject_cast<SetAutoDisconnectDlg *>(dialog);
    return {server->portBox(port), server->timeoutBox(port), server->prolongationBox(port)};
}

// Each flow uses only part of the arguments: the port flow takes no count and no ports in use, the
// server flow no single port. The action for the dialog must be queued before this call.
PortEditOutcome runDialog(Dialog dialog, const QHostAddress &address, unsigned port, unsigned portCount,
                          const QList<unsigned> &portsInUse)
{
    return dialog == Dialog::Port ? editPortAutoDisconnect(nullptr, address, port)
                                  : editServerAutoDisconnect(nullptr, address, portCount, portsInUse);
}

} // namespace

class Tst_autodisconnectdialogs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void load_data();
    void load();
    void prolongationRule_data();
    void prolongationRule();
    void save_data();
    void save();
    void removeSpacerItemsKeepsWidgets();

private:
    StoreRig m_rig;
};

void Tst_autodisconnectdialogs::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

void Tst_autodisconnectdialogs::init()
{
    // Keeps the rows independent. The "absent shows 60" row comes right after the one that stores
    // 12000 and would otherwise find that key and show 9999.
    clearSystemKeys();
}

void Tst_autodisconnectdialogs::load_data()
{
    QTest::addColumn<Dialog>("dialog");
    QTest::addColumn<QVariant>("timeout"); // autoDisconnectTimeout3; invalid: absent
    // The test looks at port 3, which is bit 2: 4 and 0xFF tick it, while 3 stands for ports 1 and
    // 2 and leaves it unticked.
    QTest::addColumn<unsigned>("mask");
    QTest::addColumn<unsigned>("prolongationMask");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<bool>("prolongationTicked");
    // No popup time is stored in these rows, so this column depends on the default one: 2 minutes
    // are too short for it, 10 are enough.
    QTest::addColumn<bool>("prolongationEnabled");

    for (Dialog dialog : {Dialog::Port, Dialog::Server}) {
        const char *name = dialog == Dialog::Port ? "port" : "server";
        QTest::addRow("%s: 0 shows 1", name) << dialog << QVariant(0u) << 4u << 4u << 1 << true << true << false;
        QTest::addRow("%s: 10, the start value", name) << dialog << QVariant(10u) << 0u << 0u << 10 << false << false << true;
        QTest::addRow("%s: 60", name) << dialog << QVariant(60u) << 0xFFu << 0u << 60 << true << false << true;
        QTest::addRow("%s: 12000 shows 9999", name) << dialog << QVariant(12000u) << 0u << 4u << 9999 << false << true << true;
        QTest::addRow("%s: absent shows 60", name) << dialog << QVariant() << 3u << 0u << 60 << false << false << true;
        QTest::addRow("%s: 2 greys prolongation", name) << dialog << QVariant(2u) << 0u << 4u << 2 << false << true << false;
    }
}

// Port 3 of a server with 4 ports.
void Tst_autodisconnectdialogs::load()
{
    QFETCH(Dialog, dialog);
    QFETCH(QVariant, timeout);
    QFETCH(unsigned, mask);
    QFETCH(unsigned, prolongationMask);
    QFETCH(int, minutes);
    QFETCH(bool, ticked);
    QFETCH(bool, prolongationTicked);
    QFETCH(bool, prolongationEnabled);

    QMap<QString, QVariant> keys{{serverKey(QStringLiteral("autoDisconnect")), mask},
                                 {serverKey(QStringLiteral("autoDisconnectProlongation")), prolongationMask}};
    if (timeout.isValid())
        keys.insert(serverKey(QStringLiteral("autoDisconnectTimeout3")), timeout);
    writeSystemKeys(keys);

    Row shown{};
    // Shows that the checks ran at all, since onNextModal() reports nothing when no dialog comes
    // up.
    bool seen = false;
    onNextModal([&](QDialog *opened) {
        const Row row = rowOf(opened, 3);
        shown = row;
        QCOMPARE(row.port->isChecked(), ticked);
        QCOMPARE(row.minutes->value(), minutes);
        QCOMPARE(row.prolongation->isChecked(), prolongationTicked);
        QCOMPARE(row.prolongation->isEnabled(), prolongationEnabled);
        seen = true;
        opened->reject();
    });
    QCOMPARE(runDialog(dialog, TestServer, 3, 4, {}), PortEditOutcome::Cancelled);
    QVERIFY(seen);
}

void Tst_autodisconnectdialogs::prolongationRule_data()
{
    QTest::addColumn<Dialog>("dialog");
    QTest::addColumn<int>("popupSeconds");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<bool>("enabled");

    for (Dialog dialog : {Dialog::Port, Dialog::Server}) {
        const char *name = dialog == Dialog::Port ? "port" : "server";
        // The cases fit one rule: the minutes must cover the popup time plus one more minute. For
        // 120 s that is 180 s, so 2 minutes are too few and 3 are just enough; 121 s needs 181 s,
        // which 3 minutes miss by one second. With no popup time a single minute will do.
        QTest::addRow("%s: (120, 2) off", name) << dialog << 120 << 2 << false;
        QTest::addRow("%s: (120, 3) on", name) << dialog << 120 << 3 << true;
        QTest::addRow("%s: (121, 3) off", name) << dialog << 121 << 3 << false;
        QTest::addRow("%s: (0, 1) on", name) << dialog << 0 << 1 << true;
        // 9999 minutes are 599940 s, far below this popup time. Adding 60 to the largest int in 32
        // bits would wrap to a negative number and wrongly enable the box.
        QTest::addRow("%s: (int max, 9999) off, no overflow", name) << dialog << 2147483647 << 9999 << false;
    }
}

// The rule only enables the box: its tick stays as it was.
void Tst_autodisconnectdialogs::prolongationRule()
{
    QFETCH(Dialog, dialog);
    QFETCH(int, popupSeconds);
    QFETCH(int, minutes);
    QFETCH(bool, enabled);

    // Stored before the dialog is built, so that the dialog finds it when it reads the popup time.
    writeSystemKeys({{QStringLiteral("options/disconnectPopupTimeout"), popupSeconds}});
    std::unique_ptr<QDialog> shown;
    if (dialog == Dialog::Port)
        shown = std::make_unique<PortAutoDisconDlg>(1, nullptr);
    else
        shown = std::make_unique<SetAutoDisconnectDlg>(4, TestServer, nullptr);
    const Row row = rowOf(shown.get(), 1);
    row.prolongation->setChecked(true);
    // From the other side of the line, so the value always changes.
    row.minutes->setValue(enabled ? 1 : 9999);
    // A spin box signals only a real change of its value. In the (120, 3) row it goes from 1,
    // where prolongation is grey, to 3, where it has to become enabled again.
    row.minutes->setValue(minutes);
    QCOMPARE(row.prolongation->isEnabled(), enabled);
    QVERIFY(row.prolongation->isChecked());
}

void Tst_autodisconnectdialogs::save_data()
{
    QTest::addColumn<Dialog>("dialog");
    QTest::addColumn<QString>("server");
    QTest::addColumn<unsigned>("portCount");
    QTest::addColumn<QList<unsigned>>("portsInUse");
    QTest::addColumn<StoredKeys>("stored");
    QTest::addColumn<int>("minutesOfPort1"); // 0: as loaded
    QTest::addColumn<QStringList>("entries");

    using Keys = StoredKeys;
    const QString server = TestServer.toString();
    auto key = [](const char *name) { return serverKey(QLatin1String(name)); };
    // These helpers build the same text as entryTexts(), so the expected lists also fix the order
    // in which entries are sent.
    auto set = [&](const char *name, unsigned value) { return key(name) + QLatin1Char('=') + QString::number(value); };
    auto removed = [&](const char *name) { return QLatin1Char('-') + key(name); };

    // In the server dialog 60 is the default and is stored as no key. Port 2 has no key, loads as
    // 60 and is sent as a removal too. The timeouts go first in port order, then the two masks.
    QTest::newRow("server: 60 removes the key")
        << Dialog::Server << server << 2u << QList<unsigned>{} << Keys{{key("autoDisconnectTimeout1"), 5u}} << 60
        << QStringList{removed("autoDisconnectTimeout1"), removed("autoDisconnectTimeout2"), set("autoDisconnect", 0),
                       set("autoDisconnectProlongation", 0)};
    // Port 2 is in use, so its controls are disabled, but its values are still sent: timeout 5 and
    // prolongation bit 1, which is the mask 2.
    QTest::newRow("server: a greyed row stored with its bit cleared")
        << Dialog::Server << server << 2u << QList<unsigned>{2}
        << Keys{{key("autoDisconnectProlongation"), 2u}, {key("autoDisconnectTimeout2"), 5u}} << 7
        << QStringList{set("autoDisconnectTimeout1", 7), set("autoDisconnectTimeout2", 5), set("autoDisconnect", 0),
                       set("autoDisconnectProlongation", 2)};
    // Ports 21 to 24 have no row: their bits 20 to 23 stay in the mask, and the timeout of port 21
    // is neither written nor removed.
    QTest::newRow("server: 24 ports write no key 21 to 24, keep their bits")
        << Dialog::Server << server << 24u << QList<unsigned>{}
        << Keys{{key("autoDisconnect"), 0xF00001u}, {key("autoDisconnectTimeout21"), 5u}} << 0
        << [&] {
               QStringList entries;
               // Ports 1 to 20 have no stored timeout, show 60 and so each send a removal.
               for (unsigned port = 1; port <= 20; ++port)
                   entries << QLatin1Char('-') + key("autoDisconnectTimeout") + QString::number(port);
               return entries << set("autoDisconnect", 0xF00001) << set("autoDisconnectProlongation", 0);
           }();
    // 0x6 holds ports 2 and 3, both above the count of 1, so the mask becomes 0.
    QTest::newRow("server: ports above the count cleared")
        << Dialog::Server << server << 1u << QList<unsigned>{} << Keys{{key("autoDisconnect"), 0x6u}} << 0
        << QStringList{removed("autoDisconnectTimeout1"), set("autoDisconnect", 0), set("autoDisconnectProlongation", 0)};
    // Unlike the server dialog, the port dialog writes 60 as a value and sends the masks before
    // the timeout. Ticking port 1 turns 0x6 into 0x7, and prolongation 0x5 goes back as read.
    QTest::newRow("port: 60 written, other ports' bits as read")
        << Dialog::Port << server << 0u << QList<unsigned>{}
        << Keys{{key("autoDisconnect"), 0x6u}, {key("autoDisconnectProlongation"), 0x5u}} << 60
        << QStringList{set("autoDisconnect", 0x7), set("autoDisconnectProlongation", 0x5), set("autoDisconnectTimeout1", 60)};
    // The stored 0 is raised to 1 on loading, and OK saves what is shown although the minutes were
    // not touched.
    QTest::newRow("port: 0 stored shows 1 and stores 1")
        << Dialog::Port << server << 0u << QList<unsigned>{} << Keys{{key("autoDisconnectTimeout1"), 0u}} << 0
        << QStringList{set("autoDisconnect", 1), set("autoDisconnectProlongation", 0), set("autoDisconnectTimeout1", 1)};
    QTest::newRow("port: null address sends nothing")
        << Dialog::Port << QString() << 0u << QList<unsigned>{} << Keys{} << 5 << QStringList{};
    QTest::newRow("server: null address sends nothing")
        << Dialog::Server << QString() << 4u << QList<unsigned>{} << Keys{} << 5 << QStringList{};
}

// Port 1's minutes set before OK; in the port dialog it is also ticked.
void Tst_autodisconnectdialogs::save()
{
    QFETCH(Dialog, dialog);
    QFETCH(QString, server);
    QFETCH(unsigned, portCount);
    QFETCH(QList<unsigned>, portsInUse);
    QFETCH(StoredKeys, stored);
    QFETCH(int, minutesOfPort1);
    QFETCH(QStringList, entries);

    writeSystemKeys(stored);
    PortEditOutcome outcome = PortEditOutcome::Cancelled;
    const auto changes = m_rig.changesDuring([&] {
        onNextModal([&](QDialog *opened) {
            const Row row = rowOf(opened, 1);
            if (minutesOfPort1 > 0)
                row.minutes->setValue(minutesOfPort1);
            if (dialog == Dialog::Port)
                row.port->setChecked(true);
            if (!portsInUse.isEmpty()) {
                // Only the first port in use is checked; its tick and its minutes must both be
                // locked against editing.
                const Row busy = rowOf(opened, portsInUse.first());
                QVERIFY(!busy.port->isEnabled());
                QVERIFY(!busy.minutes->isEnabled());
            }
            opened->accept();
        });
        outcome = runDialog(dialog, QHostAddress(server), 1, portCount, portsInUse);
    });
    // Holds for the null address rows as well: OK is Stored even when no entry was sent.
    QCOMPARE(outcome, PortEditOutcome::Stored);
    QCOMPARE(entryTexts(changes), entries);
    // The file holds what the service was sent.
    const QMap<QString, QString> file = systemKeys();
    // A removal must leave no key behind. For a write, a missing key reads as an empty string and
    // so fails the comparison with the number.
    for (const QString &entry : std::as_const(entries)) {
        if (entry.startsWith(QLatin1Char('-')))
            QVERIFY2(!file.contains(entry.mid(1)), qPrintable(entry));
        else
            QCOMPARE(file.value(entry.section(QLatin1Char('='), 0, 0)), entry.section(QLatin1Char('='), 1));
    }
    // No entry names this key, so the loop above cannot notice its loss; it must still hold the 5
    // stored at the start.
    if (stored.contains(serverKey(QStringLiteral("autoDisconnectTimeout21"))))
        QCOMPARE(file.value(serverKey(QStringLiteral("autoDisconnectTimeout21"))), QStringLiteral("5"));
}

void Tst_autodisconnectdialogs::removeSpacerItemsKeepsWidgets()
{
    QWidget holder;
    auto *layout = new QHBoxLayout(&holder);
    // Two spacers in a row catch a loop that steps forward after a removal: the second one moves
    // to the freed index and would be skipped. The last spacer, behind the box, checks that the
    // removal goes on past a widget.
    layout->addSpacerItem(new QSpacerItem(13, 1));
    layout->addSpacerItem(new QSpacerItem(13, 1));
    auto *box = new QCheckBox(&holder);
    layout->addWidget(box);
    layout->addSpacerItem(new QSpacerItem(13, 1));
    removeSpacerItems(layout);
    QCOMPARE(layout->count(), 1);
    QCOMPARE(layout->itemAt(0)->widget(), box);
}

QTEST_MAIN(Tst_autodisconnectdialogs)
#include "tst_autodisconnectdialogs.moc"
