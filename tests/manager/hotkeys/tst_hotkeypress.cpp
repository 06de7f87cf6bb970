// What a hotkey press does to its port, with the state query and the port
// commands replaced by stand-ins that count: which port, activate or
// release, nothing for an unknown server, port or action, a press during a
// run, and the Auto-Connect rule of a release.

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/testsettings.h>

#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/hotkeypresshandler.h>
#include <manager/src/managerseams.h>

#include <core/util/settingskeys.h>

#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

const QHostAddress ServerAddress(QStringLiteral("192.0.2.10"));
const QString ServerDns = QStringLiteral("srv.example");
constexpr int DevicePort = 3;

using Outcome = HotkeyPressHandler::Outcome;

// The tree with one live server (DNS name srv.example) and its device on port 3.
struct PressRig
{
    PressRig()
    {
        addMainColumns(tree);
        server = makeServer(ServerAddress);
        addDevice(*server, HandDevice());
        // The row knows the server by address; the DNS name set on it afterwards lets an entry
        // find the same row by either text.
        CUsbDevSrvItem *row = tree.addDeviceServer(server, true);
        row->setDnsName(ServerDns);
    }
    // The rows were built on the server, so the tree is emptied before the rig gives up its own
    // reference.
    ~PressRig()
    {
        tree.clear();
        server->release();
    }

    // Builds the query, activate, release and refusal callbacks in that order. The state is
    // captured by value, so one set gives the same answer to each query. The callbacks hold a
    // pointer to the rig, which therefore has to outlive the handler; the tests declare it first.
    HotkeyPressHandler::Commands commands(int state)
    {
        return {[this, state](CUsbHubItem *port) {
                    ++stateQueries;
                    // Read before the hook runs, because the hook may clear the tree and with it
                    // the port item.
                    queriedPort = port->portNumber();
                    if (duringQuery)
                        duringQuery();
                    return state;
                },
                [this](CUsbHubItem *port) {
                    // Recorded before the hook, so the list already contains this run when the
                    // hook presses again.
                    activated.append(port->portNumber());
                    if (duringCommand)
                        duringCommand();
                },
                [this](CUsbHubItem *port) {
                    deactivated.append(port->portNumber());
                    if (duringCommand)
                        duringCommand();
                },
                [this]() { ++refused; }};
    }

    CUsbDevSrvWidget tree;
    CUsbDeviceServer *server = nullptr;
    int stateQueries = 0;
    int queriedPort = 0;
    QList<int> activated;
    QList<int> deactivated;
    int refused = 0;
    // Optional hooks that act in the middle of a query or a command, where the real calls can let
    // other events in. An empty one is skipped.
    std::function<void()> duringQuery;
    std::function<void()> duringCommand;
};

HOTKEY_ENTRY entryFor(const QString &host, quint8 slot, quint8 action = HotkeyToggleAction)
{
    return {QKeySequence(QStringLiteral("Ctrl+Alt+A")), action, host, slot};
}

// Bit n - 1 of the mask stands for port n, so port 3 is the value 4. The local QSettings object is
// destroyed on return, which writes the value out before a handler is asked.
void setAutoConnectMask(unsigned mask)
{
    QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    system.setValue(QStringLiteral("slots/%1/autoConnect").arg(ServerAddress.toString()), mask);
}

} // namespace

// Lets an Outcome be a test data column; the macro needs the global namespace.
Q_DECLARE_METATYPE(Outcome)

class Tst_hotkeypress : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void decision_data();
    void decision();
    void pressDuringRunIgnored();
    void portGoneDuringStateQuery();
    void autoConnectRelease_data();
    void autoConnectRelease();

private:
    std::unique_ptr<TestSettingsSandbox> m_sandbox;
};

void Tst_hotkeypress::initTestCase()
{
    // The QSettings path is built from these two names, so they have to be set before a test
    // writes or reads a setting.
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
    setUpDeviceList();
}

void Tst_hotkeypress::init()
{
    // Runs before each data row, so a mask stored by one row is not seen by the next.
    m_sandbox = std::make_unique<TestSettingsSandbox>();
}

void Tst_hotkeypress::cleanup()
{
    // Takes back the override that the Auto-Connect rows set, so the following case starts without
    // one.
    ManagerSeams::setAdministrator(std::nullopt);
    // Carries out deletions still queued through deleteLater() while the settings sandbox exists,
    // so that objects of this row are not destroyed after it is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_sandbox.reset();
}

void Tst_hotkeypress::decision_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("state");
    QTest::addColumn<Outcome>("outcome");

    const struct
    {
        const char *name;
        QString host;
        bool known;
    } hosts[] = {
        {"host as address", ServerAddress.toString(), true},
        {"host as DNS name", ServerDns, true},
        {"unknown host", QStringLiteral("other.example"), false},
    };
    // Every combination of three hosts, port present or not, three actions and eight states gives
    // 3 * 2 * 3 * 8 = 144 rows.
    for (const auto &host : hosts) {
        for (const bool slotPresent : {true, false}) {
            for (const int action : {1, 0, 2}) {
                for (int state = 0; state <= 7; ++state) {
                    Outcome outcome = Outcome::Ignored;
                    // A press acts only if host, port and action are all known; 1 is the only
                    // known action. States 0 to 5 then lead to a release, 6 and 7 to an
                    // activation.
                    if (host.known && slotPresent && action == 1)
                        outcome = state < 6 ? Outcome::Deactivated : Outcome::Activated;
                    const QByteArray name = QByteArray(host.name) + (slotPresent ? ", port present" : ", no such port")
                                            + ", action " + QByteArray::number(action) + ", state "
                                            + QByteArray::number(state);
                    // The tree has a device on port 3 only, so 9 serves as the port that does not
                    // exist.
                    QTest::newRow(name.constData())
                        << host.host << (slotPresent ? DevicePort : 9) << action << state << outcome;
                }
            }
        }
    }
}

void Tst_hotkeypress::decision()
{
    QFETCH(QString, host);
    QFETCH(int, slot);
    QFETCH(int, action);
    QFETCH(int, state);
    QFETCH(Outcome, outcome);

    PressRig rig;
    HotkeyPressHandler handler(&rig.tree, rig.commands(state));
    QCOMPARE(handler.press(entryFor(host, quint8(slot), quint8(action))), outcome);
    const bool ran = outcome != Outcome::Ignored;
    // An ignored press has to stop before the state query, so the service is not asked about a
    // port or an action that leads nowhere.
    QCOMPARE(rig.stateQueries, ran ? 1 : 0);
    QCOMPARE(rig.activated, outcome == Outcome::Activated ? QList<int>{DevicePort} : QList<int>{});
    QCOMPARE(rig.deactivated, outcome == Outcome::Deactivated ? QList<int>{DevicePort} : QList<int>{});
    // This row's sandbox holds no Auto-Connect mask, so a release has no reason to be refused.
    QCOMPARE(rig.refused, 0);
    QVERIFY(!handler.isRunning());
}

void Tst_hotkeypress::pressDuringRunIgnored()
{
    // A second press while the first run's command still runs its loops.
    PressRig rig;
    HotkeyPressHandler handler(&rig.tree, rig.commands(7));
    // Starts with a value other than the expected one, so the check fails if the hook never runs.
    Outcome nested = Outcome::Activated;
    // The hook runs inside the activate command, so its press arrives while the outer press() has
    // not returned.
    rig.duringCommand = [&]() {
        QVERIFY(handler.isRunning());
        nested = handler.press(entryFor(ServerAddress.toString(), DevicePort));
    };
    QCOMPARE(handler.press(entryFor(ServerAddress.toString(), DevicePort)), Outcome::Activated);
    QCOMPARE(nested, Outcome::Ignored);
    QCOMPARE(rig.activated, QList<int>{DevicePort});
    QCOMPARE(rig.stateQueries, 1);
    // The run is over: the next press runs again.
    QCOMPARE(handler.press(entryFor(ServerAddress.toString(), DevicePort)), Outcome::Activated);
    // The hook is still set and presses during this run too. Of four presses in all, two were
    // nested and ignored, which leaves two activations.
    QCOMPARE(rig.activated.size(), 2);
}

void Tst_hotkeypress::portGoneDuringStateQuery()
{
    // The service's answer can come after a notification rebuilt the tree.
    PressRig rig;
    HotkeyPressHandler handler(&rig.tree, rig.commands(7));
    // Removes the port item while the handler waits for the state. The answer 7 would activate a
    // port that is still there, so Ignored shows that the handler noticed the loss.
    rig.duringQuery = [&rig]() { rig.tree.clear(); };
    QCOMPARE(handler.press(entryFor(ServerAddress.toString(), DevicePort)), Outcome::Ignored);
    QVERIFY(rig.activated.isEmpty());
    QVERIFY(rig.deactivated.isEmpty());
    QVERIFY(!handler.isRunning());
}

void Tst_hotkeypress::autoConnectRelease_data()
{
    QTest::addColumn<unsigned>("mask");
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<int>("state");
    QTest::addColumn<Outcome>("outcome");

    // Port 3 has bit 2: 1u << (3 - 1) = 4.
    const unsigned port3 = 1u << (DevicePort - 1);
    // State 1 makes the press a release, and a release of an Auto-Connect port needs the
    // administrator right. State 7 makes it an activation, which the mask does not restrict.
    QTest::newRow("Auto-Connect port, no right: refused") << port3 << false << 1 << Outcome::Refused;
    QTest::newRow("Auto-Connect port, with the right: released") << port3 << true << 1 << Outcome::Deactivated;
    QTest::newRow("Auto-Connect port, free: activated without the right") << port3 << false << 7
                                                                          << Outcome::Activated;
    // 1u << 1 = 2 marks port 2, so the pressed port 3 is free of the rule and is released without
    // the right.
    QTest::newRow("another port's Auto-Connect: released") << (1u << 1) << false << 1 << Outcome::Deactivated;
}

void Tst_hotkeypress::autoConnectRelease()
{
    QFETCH(unsigned, mask);
    QFETCH(bool, administrator);
    QFETCH(int, state);
    QFETCH(Outcome, outcome);

    // Stored before the rig and the handler exist, so the mask is in place whenever one of them
    // reads it.
    setAutoConnectMask(mask);
    ManagerSeams::setAdministrator(administrator);
    PressRig rig;
    HotkeyPressHandler handler(&rig.tree, rig.commands(state));
    QCOMPARE(handler.press(entryFor(ServerAddress.toString(), DevicePort)), outcome);
    // The three counters together show that exactly one callback ran: a refusal must not also
    // release the port.
    QCOMPARE(rig.refused, outcome == Outcome::Refused ? 1 : 0);
    QCOMPARE(rig.deactivated.size(), outcome == Outcome::Deactivated ? 1 : 0);
    QCOMPARE(rig.activated.size(), outcome == Outcome::Activated ? 1 : 0);
}

QTEST_MAIN(Tst_hotkeypress)
#include "tst_hotkeypress.moc"
