/*
 * Runs the port-key dialogs, for one port and for a whole server, through their flows and checks
 * what they show and store. User keys go to the user's settings, while Auto-Connect keys go to the
 * system settings by way of the service and need administrator rights. Each test sets a callback
 * that fills in and closes the next modal dialog, calls editPortKey() or editPortKeys(), and then
 * reads the keys back with readPortKey() or from the recorded changes. init() restores the rights
 * and empties both stores before each row.
 */
#include "portsettingsrig.h"

#include <manager/src/managerseams.h>
#include <manager/src/portkeys.h>
#include <manager/src/portsettingsflows.h>
#include <manager/src/setportkeysdlg.h>

#include <core/util/storedsecret.h>

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

namespace {

QSettings userFile()
{
    return QSettings(QSettings::UserScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

QString keyName(unsigned port)
{
    return serverKey(QStringLiteral("usbPortKey%1").arg(port));
}

// The edits of a port-key dialog of either kind, by port.
QLineEdit *keyEditOf(QDialog *dialog, unsigned port)
{
    // The class of the dialog decides: the server-wide one has an edit per port, the other a
    // single edit, for which port is ignored.
    if (auto *many = qobject_cast<SetPortKeysDlg *>(dialog))
        return many->keyEdit(port);
    return dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit"));
}

// One character but two bytes in UTF-8, which lets the limit test tell a count of bytes from a
// count of characters.
const QString Eacute = QString(QChar(0xE9));

// Key presses of each character, as a keyboard types them; QTest's own
// helper takes ASCII only.
void typeText(QWidget *widget, const QString &text)
{
    // sendEvent() delivers at once, so the edit has handled each character before the next one is
    // sent. The text travels in the event itself, which is why Key_unknown will do as the key
    // code.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace

class Tst_portkeydialogs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void portCount_data();
    void portCount();
    void scopes_data();
    void scopes();
    void autoConnectKeyReachesServiceEncrypted();
    void autoConnectNeedsTheRight_data();
    void autoConnectNeedsTheRight();
    void keyLimitedTo64Bytes_data();
    void keyLimitedTo64Bytes();

private:
    StoreRig m_rig;
};

void Tst_portkeydialogs::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

void Tst_portkeydialogs::init()
{
    // An administrator: native format, and the Auto-Connect keys allowed.
    ManagerSeams::setAdministrator(true);
    clearSystemKeys();
    userFile().clear();
}

void Tst_portkeydialogs::portCount_data()
{
    QTest::addColumn<unsigned>("portCount");
    QTest::addColumn<int>("visibleRows");
    QTest::addColumn<bool>("columnGap");

    QTest::newRow("no ports") << 0u << 0 << false;
    QTest::newRow("4 ports") << 4u << 4 << false;
    QTest::newRow("10 ports, no gap") << 10u << 10 << false;
    // Ten rows fill the first column, so the gap is needed from the eleventh port on.
    QTest::newRow("11 ports, the gap stays") << 11u << 11 << true;
    // The dialog has 20 edits, so ports 21 to 24 get no row.
    QTest::newRow("24 ports") << 24u << 20 << true;
}

// The user variant: each shown edit gets "k<port>"; OK writes ports 1 to
// the count (empty above 20), copies the host name and nothing else.
void Tst_portkeydialogs::portCount()
{
    QFETCH(unsigned, portCount);
    QFETCH(int, visibleRows);
    QFETCH(bool, columnGap);

    writeSystemKeys({{serverKey(QStringLiteral("hostname")), QStringLiteral("srv.example")}});
    // -1 means that the callback never ran, which keeps a dialog that was not shown apart from one
    // with 0 rows.
    int shownRows = -1;
    bool gap = false;
    onNextModal([&](QDialog *dialog) {
        auto *keys = qobject_cast<SetPortKeysDlg *>(dialog);
        QVERIFY(keys);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Port keys (user)"));
        shownRows = 0;
        for (unsigned port = 1; port <= 20; ++port) {
            // isVisible() is true only while the dialog itself is on screen, so the rows have to
            // be counted here and not after the flow returns.
            if (keys->keyEdit(port)->isVisible()) {
                ++shownRows;
                keys->keyEdit(port)->setText(QStringLiteral("k%1").arg(port));
            }
        }
        // Column 2 of the grid holds the gap. The position may be empty or hold something other
        // than a spacer, and both count as no gap.
        QLayoutItem *item = dialog->findChild<QGridLayout *>(QStringLiteral("gridLayout"))->itemAtPosition(0, 2);
        gap = item && item->spacerItem();
        dialog->accept();
    });
    QCOMPARE(editPortKeys(nullptr, TestServer, portCount, PortKeyKind::User), PortEditOutcome::Stored);
    QCOMPARE(shownRows, visibleRows);
    QCOMPARE(gap, columnGap);

    QSettings user = userFile();
    // With fallbacks on, a user-scope QSettings also looks in the system settings. The host name
    // written there above would then be found even if the dialog had never copied it.
    user.setFallbacksEnabled(false);
    // With 24 ports, 1 to 20 hold "k1" to "k20", 21 to 24 exist but are empty, and 25 to 30 must
    // not exist at all.
    for (unsigned port = 1; port <= 30; ++port) {
        QCOMPARE(user.contains(keyName(port)), port <= portCount);
        const QByteArray expected = port <= portCount && port <= 20 ? QStringLiteral("k%1").arg(port).toUtf8() : QByteArray();
        QCOMPARE(readPortKey(TestServer, int(port), QSettings::UserScope, QSettings::NativeFormat), expected);
    }
    QCOMPARE(user.value(serverKey(QStringLiteral("hostname"))).toString(), QStringLiteral("srv.example"));
    // The user's own keys are the stored secret, not plain text.
    if (portCount > 0)
        QCOMPARE(user.value(keyName(1)).metaType().id(), QMetaType::QByteArray);
}

void Tst_portkeydialogs::scopes_data()
{
    QTest::addColumn<bool>("manyPorts");
    QTest::addColumn<PortKeyKind>("kind");
    QTest::addColumn<QString>("shownOnPort1"); // the system key's port
    QTest::addColumn<QString>("shownOnPort2"); // the user key's port

    QTest::newRow("server dialog, user") << true << PortKeyKind::User << QString() << QStringLiteral("user key");
    QTest::newRow("server dialog, Auto-Connect") << true << PortKeyKind::AutoConnect << QStringLiteral("system key") << QString();
    QTest::newRow("port dialog, user") << false << PortKeyKind::User << QString() << QStringLiteral("user key");
    QTest::newRow("port dialog, Auto-Connect") << false << PortKeyKind::AutoConnect << QStringLiteral("system key") << QString();
}

// Each variant shows its own scope's key only; Cancel writes nothing.
void Tst_portkeydialogs::scopes()
{
    QFETCH(bool, manyPorts);
    QFETCH(PortKeyKind, kind);
    QFETCH(QString, shownOnPort1);
    QFETCH(QString, shownOnPort2);

    // The two scopes use different ports, so a key that shows up in the wrong dialog is noticed:
    // the user variant must leave port 1 blank, the Auto-Connect variant port 2.
    QVERIFY(storePortKey("system key", TestServer, 1, QSettings::NativeFormat, QSettings::SystemScope));
    QVERIFY(storePortKey("user key", TestServer, 2, QSettings::NativeFormat, QSettings::UserScope));
    const QMap<QString, QString> systemBefore = systemKeys();

    // Each pass opens a new dialog and reads one edit. The one-port dialog is opened for port 1
    // only.
    for (unsigned port : {1u, 2u}) {
        if (!manyPorts && port == 2)
            break;
        QString shown;
        // Starts as the wrong answer, so the check passes only if the flow really reports
        // Cancelled.
        PortEditOutcome outcome = PortEditOutcome::Stored;
        const auto changes = m_rig.changesDuring([&] {
            onNextModal([&](QDialog *dialog) {
                shown = keyEditOf(dialog, port)->text();
                // Leaves an unsaved edit behind, so that Cancel has something to discard.
                keyEditOf(dialog, port)->setText(QStringLiteral("typed"));
                dialog->reject();
            });
            outcome = manyPorts ? editPortKeys(nullptr, TestServer, 4, kind) : editPortKey(nullptr, TestServer, port, kind);
        });
        QCOMPARE(outcome, PortEditOutcome::Cancelled);
        QCOMPARE(shown, port == 1 ? shownOnPort1 : shownOnPort2);
        QCOMPARE(entryTexts(changes), QStringList());
    }
    QCOMPARE(systemKeys(), systemBefore);
}

void Tst_portkeydialogs::autoConnectKeyReachesServiceEncrypted()
{
    const auto changes = m_rig.changesDuring([&] {
        onNextModal([&](QDialog *dialog) {
            keyEditOf(dialog, 3)->setText(QStringLiteral("s3cret"));
            dialog->accept();
        });
        QCOMPARE(editPortKey(nullptr, TestServer, 3, PortKeyKind::AutoConnect), PortEditOutcome::Stored);
    });
    // One entry means that nothing but the key itself was sent. The checks after it show that the
    // value is a byte array without the typed text in it, and that both readers turn it back into
    // "s3cret".
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().key, keyName(3));
    QCOMPARE(changes.first().value.metaType().id(), QMetaType::QByteArray);
    QVERIFY(!changes.first().value.toByteArray().contains("s3cret"));
    QCOMPARE(readStoredSecret(changes.first().value), QStringLiteral("s3cret"));
    QCOMPARE(readPortKey(TestServer, 3, QSettings::SystemScope, QSettings::NativeFormat), QByteArray("s3cret"));
}

void Tst_portkeydialogs::autoConnectNeedsTheRight_data()
{
    QTest::addColumn<bool>("manyPorts");
    QTest::newRow("server dialog") << true;
    QTest::newRow("port dialog") << false;
}

void Tst_portkeydialogs::autoConnectNeedsTheRight()
{
    QFETCH(bool, manyPorts);

    ManagerSeams::setAdministrator(false);
    bool shown = false;
    // No dialog is expected. The callback is there to record one that does appear and to close it,
    // so that the flow could still return.
    QTimer *poll = onNextModal([&](QDialog *dialog) {
        shown = true;
        dialog->reject();
    });
    const auto changes = m_rig.changesDuring([&] {
        const PortEditOutcome outcome = manyPorts ? editPortKeys(nullptr, TestServer, 4, PortKeyKind::AutoConnect)
                                                  : editPortKey(nullptr, TestServer, 1, PortKeyKind::AutoConnect);
        QCOMPARE(outcome, PortEditOutcome::Cancelled);
    });
    // The callback holds a reference to the local variable shown, so it must not outlive this
    // function.
    delete poll;
    QVERIFY(!shown);
    QCOMPARE(entryTexts(changes), QStringList());
}

void Tst_portkeydialogs::keyLimitedTo64Bytes_data()
{
    QTest::addColumn<bool>("manyPorts");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("stored");

    // 64 accented letters take 128 bytes, so only the first 32 fit into 64 bytes. A limit of 64
    // characters would let all of them through.
    const QString accents = Eacute.repeated(64);
    const QByteArray limitedAccents = Eacute.repeated(32).toUtf8();
    const QString ascii = QStringLiteral("a").repeated(70);
    QTest::newRow("server dialog, 64 accented letters") << true << accents << limitedAccents;
    QTest::newRow("port dialog, 64 accented letters") << false << accents << limitedAccents;
    QTest::newRow("port dialog, ASCII keeps 64 characters") << false << ascii << QByteArray(64, 'a');
}

void Tst_portkeydialogs::keyLimitedTo64Bytes()
{
    QFETCH(bool, manyPorts);
    QFETCH(QString, typed);
    QFETCH(QByteArray, stored);

    onNextModal([&](QDialog *dialog) {
        QLineEdit *edit = keyEditOf(dialog, 1);
        // The text is typed and not set with setText(), so the limit is met one character at a
        // time, as it is by a user.
        edit->setFocus();
        typeText(edit, typed);
        // The field itself stops at the limit: what it shows is what is stored.
        QCOMPARE(edit->text().toUtf8(), stored);
        dialog->accept();
    });
    const PortEditOutcome outcome = manyPorts ? editPortKeys(nullptr, TestServer, 2, PortKeyKind::User)
                                              : editPortKey(nullptr, TestServer, 1, PortKeyKind::User);
    QCOMPARE(outcome, PortEditOutcome::Stored);
    // Read back from the store, this shows that saving neither cuts the key further nor brings
    // back the characters the field refused.
    QCOMPARE(readPortKey(TestServer, 1, QSettings::UserScope, QSettings::NativeFormat), stored);
}

QTEST_MAIN(Tst_portkeydialogs)
#include "tst_portkeydialogs.moc"
