/*
 * Checks migrateAutoDisconnectSettings(), which replaces old auto-disconnect keys in the system
 * settings by newer ones. Each row gives the keys stored beforehand, the complete set expected
 * afterwards and the change entries in their order. migrates() writes the first set, runs the
 * migration while the rig records, and compares both results. It then migrates again to show that
 * a second run changes neither the entries nor the file's bytes.
 */
#include "portsettingsrig.h"

#include <manager/src/autodisconnectsettings.h>

#include <core/local/qsettingsex.h>

#include <QFile>
#include <QtTest>

namespace {

using Keys = QMap<QString, QVariant>;
using Texts = QMap<QString, QString>;

QString systemFilePath()
{
    return systemFile().fileName();
}

// The file's bytes less the rig's own sentinel section.
QByteArray fileBytes()
{
    QFile file(systemFilePath());
    // An unreadable file gives an empty array. migrates() checks for that, since two failed reads
    // would otherwise compare equal.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray bytes = file.readAll();
    const qsizetype start = bytes.indexOf("[sentinel]\n");
    if (start >= 0) {
        // A section ends at the blank line before the next one, and both newlines are cut with it,
        // hence end + 2. When no blank line follows, everything from start on is cut.
        const qsizetype end = bytes.indexOf("\n\n", start);
        bytes.remove(start, end < 0 ? bytes.size() - start : end + 2 - start);
    }
    return bytes;
}

QList<LocalPayloadCodec::StoredProperty> migrate(StoreRig &rig)
{
    // The store is created and destroyed inside the recorded call, so each run opens the settings
    // afresh.
    return rig.changesDuring([] {
        QSettingsEx store(QSettings::SystemScope, QCoreApplication::organizationName(),
                          QCoreApplication::applicationName());
        migrateAutoDisconnectSettings(store);
    });
}

} // namespace

class Tst_legacykeys : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void migrates_data();
    void migrates();

private:
    StoreRig m_rig;
};

void Tst_legacykeys::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

// Runs before each row. Without it, a numberOfPorts left by one row would give a count to the rows
// that need it unknown.
void Tst_legacykeys::init()
{
    clearSystemKeys();
}

void Tst_legacykeys::migrates_data()
{
    QTest::addColumn<Keys>("stored");
    QTest::addColumn<Texts>("after");
    QTest::addColumn<QStringList>("entries");

    // These build texts in the form entryTexts() gives: name=value for a write, -name for a
    // removal.
    auto key = [](const char *name) { return serverKey(QLatin1String(name)); };
    auto set = [&](const char *name, const char *value) { return key(name) + QLatin1Char('=') + QLatin1String(value); };
    auto removed = [&](const char *name) { return QLatin1Char('-') + key(name); };

    // One switch for all ports becomes a mask with a bit per port: 4 ports give 2^4 - 1 = 15. The
    // new key is written before the old one is removed.
    QTest::newRow("switch on, 4 ports")
        << Keys{{key("numberOfPorts"), 4}, {key("disconnectEnable"), true}}
        << Texts{{key("numberOfPorts"), "4"}, {key("autoDisconnect"), "15"}}
        << QStringList{set("autoDisconnect", "15"), removed("disconnectEnable")};
    // A switch that is off leaves no mask of 0 behind; the old key just goes.
    QTest::newRow("switch off, removed only")
        << Keys{{key("numberOfPorts"), 4}, {key("disconnectEnable"), false}}
        << Texts{{key("numberOfPorts"), "4"}} << QStringList{removed("disconnectEnable")};
    // Without a port count the width of the mask is unknown, so the old keys stay.
    QTest::newRow("unknown port count keeps both switches")
        << Keys{{key("disconnectEnable"), true}, {key("prolongation"), true}}
        << Texts{{key("disconnectEnable"), "true"}, {key("prolongation"), "true"}} << QStringList{};
    QTest::newRow("unknown port count keeps the timeout")
        << Keys{{key("disconnectTime"), 30u}} << Texts{{key("disconnectTime"), "30"}} << QStringList{};
    // A count of 0 is treated like a missing one, even for a switch that is off.
    QTest::newRow("port count 0 keeps both switches")
        << Keys{{key("numberOfPorts"), 0}, {key("disconnectEnable"), true}, {key("prolongation"), false}}
        << Texts{{key("numberOfPorts"), "0"}, {key("disconnectEnable"), "true"}, {key("prolongation"), "false"}}
        << QStringList{};
    QTest::newRow("prolongation on, 32 ports")
        << Keys{{key("numberOfPorts"), 32}, {key("prolongation"), true}}
        << Texts{{key("numberOfPorts"), "32"}, {key("autoDisconnectProlongation"), "4294967295"}}
        << QStringList{set("autoDisconnectProlongation", "4294967295"), removed("prolongation")};
    // The mask stops at 32 bits, so 40 ports give the same 2^32 - 1 as 32 ports.
    QTest::newRow("switch on, 40 ports")
        << Keys{{key("numberOfPorts"), 40}, {key("disconnectEnable"), true}}
        << Texts{{key("numberOfPorts"), "40"}, {key("autoDisconnect"), "4294967295"}}
        << QStringList{set("autoDisconnect", "4294967295"), removed("disconnectEnable")};
    // An existing new key wins: 3 is not widened to 15, and the old switch is not removed either.
    QTest::newRow("switch beside its new key stays")
        << Keys{{key("numberOfPorts"), 4}, {key("autoDisconnect"), 3u}, {key("disconnectEnable"), true}}
        << Texts{{key("numberOfPorts"), "4"}, {key("autoDisconnect"), "3"}, {key("disconnectEnable"), "true"}}
        << QStringList{};
    // The single timeout is copied to ports 1 to 4 only where a port has none: port 2 keeps its
    // 10, the others get 30.
    QTest::newRow("timeout 30 fills the absent ports")
        << Keys{{key("numberOfPorts"), 4}, {key("disconnectTime"), 30u}, {key("autoDisconnectTimeout2"), 10u}}
        << Texts{{key("numberOfPorts"), "4"}, {key("autoDisconnectTimeout1"), "30"}, {key("autoDisconnectTimeout2"), "10"},
                 {key("autoDisconnectTimeout3"), "30"}, {key("autoDisconnectTimeout4"), "30"}}
        << QStringList{set("autoDisconnectTimeout1", "30"), set("autoDisconnectTimeout3", "30"),
                       set("autoDisconnectTimeout4", "30"), removed("disconnectTime")};
    // Unlike the 30 above, a timeout of 60 produces no per-port keys.
    QTest::newRow("timeout 60 removed only")
        << Keys{{key("numberOfPorts"), 2}, {key("disconnectTime"), 60u}}
        << Texts{{key("numberOfPorts"), "2"}} << QStringList{removed("disconnectTime")};
    // This key belongs to no server group, so it moves without a port count.
    QTest::newRow("warning time 300")
        << Keys{{QStringLiteral("disconnectpopTime"), 300u}}
        << Texts{{QStringLiteral("options/disconnectPopupTimeout"), "300"}}
        << QStringList{QStringLiteral("options/disconnectPopupTimeout=300"), QStringLiteral("-disconnectpopTime")};
    QTest::newRow("warning time 120 removed only")
        << Keys{{QStringLiteral("disconnectpopTime"), 120u}} << Texts{} << QStringList{QStringLiteral("-disconnectpopTime")};
    QTest::newRow("warning time beside its new key stays")
        << Keys{{QStringLiteral("disconnectpopTime"), 300u}, {QStringLiteral("options/disconnectPopupTimeout"), 90}}
        << Texts{{QStringLiteral("disconnectpopTime"), "300"}, {QStringLiteral("options/disconnectPopupTimeout"), "90"}}
        << QStringList{};
    QTest::newRow("a group that is no address is left alone")
        << Keys{{QStringLiteral("slots/foo/numberOfPorts"), 4}, {QStringLiteral("slots/foo/disconnectEnable"), true}}
        << Texts{{QStringLiteral("slots/foo/numberOfPorts"), "4"}, {QStringLiteral("slots/foo/disconnectEnable"), "true"}}
        << QStringList{};
}

void Tst_legacykeys::migrates()
{
    QFETCH(Keys, stored);
    QFETCH(Texts, after);
    QFETCH(QStringList, entries);

    writeSystemKeys(stored);
    QCOMPARE(entryTexts(migrate(m_rig)), entries);
    // The whole map is compared, so a stray extra key fails just as a missing one does.
    QCOMPARE(systemKeys(), after);

    // A second run finds only keys that stand beside new ones.
    const QByteArray bytes = fileBytes();
    QVERIFY(!bytes.isEmpty());
    QCOMPARE(entryTexts(migrate(m_rig)), QStringList());
    // Stricter than comparing keys: the same values written in another order or spelling would
    // fail too.
    QCOMPARE(fileBytes(), bytes);
}

QTEST_MAIN(Tst_legacykeys)
#include "tst_legacykeys.moc"
