/*
 * Runs the port-setting edit functions one after another while the local system settings file
 * cannot be written, so that the fake service's answer alone decides whether an edit counts as
 * stored. The list of calls is crossed with the answers 0 and ResultMissingRights, the dialog that
 * each call opens is accepted, and the returned PortEditOutcome is checked. All rows share one
 * StoreRig, so the file and the answer are put back after each of them. The warning box is checked
 * apart from the edits.
 */
#include "portsettingsrig.h"

#include <manager/src/managerseams.h>
#include <manager/src/portsettingsflows.h>

#include <QMessageBox>
#include <QtTest>

#include <functional>

namespace {

struct Flow
{
    const char *name;
    std::function<PortEditOutcome()> run;
};

// Built anew on each call. A row holds only an index into the list, so outcome_data and outcome
// must get the same order.
QList<Flow> systemFlows()
{
    return {
        {"port Auto-Connect", [] { return editPortAutoConnect(nullptr, TestServer, 2); }},
        {"server Auto-Connect", [] { return editServerAutoConnect(nullptr, TestServer, 4); }},
        {"port Auto-Disconnect", [] { return editPortAutoDisconnect(nullptr, TestServer, 2); }},
        {"server Auto-Disconnect", [] { return editServerAutoDisconnect(nullptr, TestServer, 4, {}); }},
        {"Auto-Connect port keys", [] { return editPortKeys(nullptr, TestServer, 4, PortKeyKind::AutoConnect); }},
        {"Auto-Connect port key", [] { return editPortKey(nullptr, TestServer, 2, PortKeyKind::AutoConnect); }},
        {"Vuvurov-Odevezuv", [] {
             return editAutoConnectDevices(nullptr, {{1, 2, QStringLiteral("S"), QString(), QStringLiteral("P")}});
         }},
    };
}

} // namespace

class Tst_refusedwrites : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void outcome_data();
    void outcome();
    void warning();

private:
    StoreRig m_rig;
};

void Tst_refusedwrites::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    ManagerSeams::setAdministrator(true);
}

// QtTest calls this after a failed or skipped row too, so a refusing service cannot reach the next
// row.
void Tst_refusedwrites::cleanup()
{
    m_rig.restoreSystemFile();
    m_rig.service.setStoreResult(ResultSuccess);
}

void Tst_refusedwrites::outcome_data()
{
    QTest::addColumn<int>("flow");
    QTest::addColumn<int>("answer");
    const QList<Flow> flows = systemFlows();
    // Seven flows with two answers each make 14 rows.
    for (int answer : {0, int(ResultMissingRights)}) {
        for (int flow = 0; flow < flows.size(); ++flow)
            QTest::addRow("%s, answer %d", flows[flow].name, answer) << flow << answer;
    }
}

// With the local file out of reach only the service's answer decides.
void Tst_refusedwrites::outcome()
{
    QFETCH(int, flow);
    QFETCH(int, answer);

    if (!m_rig.makeSystemFileUnwritable())
        QSKIP("cannot make the system settings file unwritable here");
    m_rig.service.setStoreResult(ServiceResult(answer));
    // Armed before the flow runs, because the flow's modal dialog blocks until something closes
    // it.
    onNextModal([](QDialog *dialog) { dialog->accept(); });
    QCOMPARE(systemFlows().at(flow).run(), answer == 0 ? PortEditOutcome::Stored : PortEditOutcome::NotStored);
}

void Tst_refusedwrites::warning()
{
    QString title;
    QString text;
    onNextModal([&](QDialog *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box);
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    warnChangeNotStored(nullptr);
    QCOMPARE(title, QCoreApplication::applicationName());
    QCOMPARE(text, QStringLiteral("The change could not be saved for all users. The RYX service is not reachable or "
                                  "refused the change."));
}

QTEST_MAIN(Tst_refusedwrites)
#include "tst_refusedwrites.moc"
