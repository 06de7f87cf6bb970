/*
 * Checks the service's settings helpers by direct calls: moving per-port autoConnect flags into
 * one mask per server, storing and applying the logging choice, and making the settings directory
 * readable to others. Each test prepares the stored state, calls one helper and compares the
 * settings, the log state or the directory mode. The sandbox is cleared before every row. The log
 * state is global to the process, so cleanup switches the log off and makes it close its file.
 */
#include <service/src/servicesettings.h>

#include <core/util/protocollog.h>
#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <sys/stat.h>

namespace K = SettingsKeys;

namespace {

// Every key under slots of the manager file, as text.
QVariantMap slotKeys()
{
    // A new object per call reads the current store. Inside the group the names lose their slots
    // prefix, and toString makes numbers and booleans comparable with the text in the rows. The
    // whole map is returned, so a leftover or unexpected key fails the comparison too.
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::slots));
    QVariantMap keys;
    const QStringList names = settings->allKeys();
    for (const QString &name : names)
        keys.insert(name, settings->value(name).toString());
    return keys;
}

// The mask drops the file type and keeps the permission bits along with setuid, setgid and sticky.
// A failed stat gives 0, which none of the rows accepts as a result.
mode_t directoryMode(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

} // namespace

class TestServiceSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void migrateAutoConnect_data();
    void migrateAutoConnect();
    void loggingCommand_data();
    void loggingCommand();
    void applyLogging_data();
    void applyLogging();
    void settingsDirectory_data();
    void settingsDirectory();

private:
    // Shared by all rows and emptied in init. The directory test also relies on it to prove that
    // the path it deletes lies inside the sandbox.
    TestSettingsSandbox m_sandbox;
};

void TestServiceSettings::init()
{
    m_sandbox.clear();
}

void TestServiceSettings::cleanup()
{
    // A switched-off log closes its file at the next message, so the next
    // row's directory takes effect.
    logSetEnabled(false, 0);
    logPrintf(false, "%s", "");
}

void TestServiceSettings::migrateAutoConnect_data()
{
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QVariantMap>("after");

    const QString s = QStringLiteral("192.0.2.10/");
    const QString t = QStringLiteral("192.0.2.11/");
    // Port 3 sets bit 2, which is 4, and the false flag of port 1 adds nothing. Both autoConnect
    // keys disappear, while the slot numbers stay.
    QTest::newRow("true on 3 and false on 1 give mask 4")
        << QVariantMap{{s + "slot 3/autoConnect", true}, {s + "slot 3/slot", 3},
                       {s + "slot 1/autoConnect", false}, {s + "slot 1/slot", 1}}
        << QVariantMap{{s + "autoConnect", "4"}, {s + "slot 3/slot", "3"}, {s + "slot 1/slot", "1"}};
    // Merging port 2 into the mask would give 11. An existing mask wins instead, and the old key
    // is not even removed.
    QTest::newRow("a server with a mask is left alone")
        << QVariantMap{{s + "autoConnect", 9}, {s + "slot 2/autoConnect", true}, {s + "slot 2/slot", 2}}
        << QVariantMap{{s + "autoConnect", "9"}, {s + "slot 2/autoConnect", "true"}, {s + "slot 2/slot", "2"}};
    QTest::newRow("all false removes the keys and writes no mask")
        << QVariantMap{{s + "slot 1/autoConnect", false}, {s + "slot 1/slot", 1},
                       {s + "slot 2/autoConnect", false}, {s + "slot 2/slot", 2}}
        << QVariantMap{{s + "slot 1/slot", "1"}, {s + "slot 2/slot", "2"}};
    // The bit number is the port less one, modulo 32: 33 gives 0, so the mask is 1.
    QTest::newRow("port 33 wraps to bit 0")
        << QVariantMap{{s + "slot 33/autoConnect", true}, {s + "slot 33/slot", 33}}
        << QVariantMap{{s + "autoConnect", "1"}, {s + "slot 33/slot", "33"}};
    // Without a usable port number there is no bit to set, so the flag is kept rather than lost.
    // The number comes from the slot entry, not from the group name, which is why the groups can
    // be called a and b.
    QTest::newRow("port 0 or no port keeps the key")
        << QVariantMap{{s + "a/autoConnect", true}, {s + "a/slot", 0}, {s + "b/autoConnect", true}}
        << QVariantMap{{s + "a/autoConnect", "true"}, {s + "a/slot", "0"}, {s + "b/autoConnect", "true"}};
    // The mask of the first server must not stop the second from being moved, where port 5 gives
    // 16.
    QTest::newRow("each server on its own")
        << QVariantMap{{s + "autoConnect", 2}, {s + "slot 5/autoConnect", true}, {s + "slot 5/slot", 5},
                       {t + "slot 5/autoConnect", true}, {t + "slot 5/slot", 5}}
        << QVariantMap{{s + "autoConnect", "2"}, {s + "slot 5/autoConnect", "true"}, {s + "slot 5/slot", "5"},
                       {t + "autoConnect", "16"}, {t + "slot 5/slot", "5"}};
}

void TestServiceSettings::migrateAutoConnect()
{
    QFETCH(QVariantMap, before);
    QFETCH(QVariantMap, after);
    {
        // The object has to be gone before the migration runs, because its destructor writes the
        // prepared keys to the file.
        const std::unique_ptr<QSettings> settings = managerSettings();
        settings->beginGroup(QString::fromLatin1(K::slots));
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            settings->setValue(it.key(), it.value());
    }

    migrateAutoConnectSettings();
    QCOMPARE(slotKeys(), after);

    // A second start finds nothing left to move.
    migrateAutoConnectSettings();
    // A server moved by the first run now has a mask and is left alone. One whose flags were all
    // false has no mask, but no flags either, so the result is the same.
    QCOMPARE(slotKeys(), after);
}

void TestServiceSettings::loggingCommand_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("logging");
    QTest::addColumn<int>("level");

    // Bit 0 of the code is the logging switch and bit 1 the level, each stored as 0 or 1. Higher
    // bits are dropped: 6 is binary 110, so logging is 0 and the level 1.
    QTest::newRow("0 switches both off") << 0 << 0 << 0;
    QTest::newRow("1 logs briefly") << 1 << 1 << 0;
    QTest::newRow("2 sets the level alone") << 2 << 0 << 1;
    QTest::newRow("3 logs with dumps") << 3 << 1 << 1;
    QTest::newRow("5 ignores bit 2") << 5 << 1 << 0;
    QTest::newRow("6 ignores bit 2") << 6 << 0 << 1;
}

void TestServiceSettings::loggingCommand()
{
    QFETCH(int, code);
    QFETCH(int, logging);
    QFETCH(int, level);
    {
        // Values of an earlier command are overwritten, not merged.
        const std::unique_ptr<QSettings> settings = serviceSettings();
        // Both values start at 1, so the rows that expect 0 fail if the command leaves a value
        // untouched.
        settings->setValue(QString::fromLatin1(K::logging), 1);
        settings->setValue(QString::fromLatin1(K::loggingLevel), 1);
    }

    storeLoggingCommand(code);

    const std::unique_ptr<QSettings> settings = serviceSettings();
    QCOMPARE(settings->value(QString::fromLatin1(K::logging)).toInt(), logging);
    QCOMPARE(settings->value(QString::fromLatin1(K::loggingLevel)).toInt(), level);
}

void TestServiceSettings::applyLogging_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("detailed");
    QTest::addColumn<int>("fileSize");

    // 5 is the file size in force when none is stored.
    QTest::newRow("nothing stored: off") << QVariantMap{} << false << false << 5;
    QTest::newRow("logging without dumps") << QVariantMap{{"logging", 1}} << true << false << 5;
    QTest::newRow("logging with dumps") << QVariantMap{{"logging", 1}, {"loggingLevel", 1}} << true << true << 5;
    QTest::newRow("file size passed on") << QVariantMap{{"logging", 1}, {"loggingMaximumFileSize", 12}} << true
                                         << false << 12;
    // 4294967295 is above the largest int, 2147483647, so the size falls back to 5 instead of
    // turning negative.
    QTest::newRow("file size beyond int") << QVariantMap{{"loggingMaximumFileSize", 4294967295u}} << false
                                          << false << 5;
}

void TestServiceSettings::applyLogging()
{
    QFETCH(QVariantMap, stored);
    QFETCH(bool, enabled);
    QFETCH(bool, detailed);
    QFETCH(int, fileSize);
    QTemporaryDir logDir;
    QVERIFY(logDir.isValid());
    {
        const std::unique_ptr<QSettings> settings = serviceSettings();
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            settings->setValue(it.key(), it.value());
        // Written in every row, so even a log switched on by mistake would go to the temporary
        // directory.
        settings->setValue(QString::fromLatin1(K::loggingPath), logDir.path());
    }
    // Sets each value to something other than the expected one first, so the checks pass only if
    // applying the settings really changes all three. An expected size of 5 starts from 30, any
    // other from 5.
    logSetEnabled(!enabled, detailed ? 0 : 1);
    logSetMaxFileSize(fileSize == 5 ? 30 : 5);

    applyLoggingSettings();

    QCOMPARE(logIsEnabled(), enabled);
    QCOMPARE(logIsDetailed(), detailed);
    QCOMPARE(logMaxFileSize(), fileSize);
    if (enabled) {
        // The directory is inspected only after a message has been written, so that there is
        // output to find.
        logPrintf(false, "applyLogging\n");
        QVERIFY2(!QDir(logDir.path()).isEmpty(), "the log goes to loggingPath");
    }
}

void TestServiceSettings::settingsDirectory_data()
{
    QTest::addColumn<int>("existingMode");
    QTest::addColumn<int>("expectedMode");

    // -1: the directory does not exist yet; 0: any mode with o+rx.
    QTest::newRow("missing directory is made readable") << -1 << 0;
    // Only read and execute for others are added: 0700 with 0005 gives 0705, and the group still
    // gets nothing.
    QTest::newRow("owner-only directory opens to others") << 0700 << 0705;
    QTest::newRow("group bits stay") << 0750 << 0755;
    QTest::newRow("already readable stays") << 0755 << 0755;
}

void TestServiceSettings::settingsDirectory()
{
    QFETCH(int, existingMode);
    QFETCH(int, expectedMode);
    const QString directory = QFileInfo(managerSettings()->fileName()).absolutePath();
    // Must come before the recursive removal below. If the path lay outside the sandbox, that call
    // would delete a real settings directory.
    QVERIFY(directory.startsWith(m_sandbox.systemDir()));
    QDir(directory).removeRecursively();
    if (existingMode >= 0) {
        QVERIFY(QDir().mkpath(directory));
        // chmod sets the mode exactly, whereas the mode of a directory made by mkpath depends on
        // the umask.
        QCOMPARE(::chmod(QFile::encodeName(directory).constData(), mode_t(existingMode)), 0);
    }

    prepareSettingsDirectory();

    QVERIFY(QFileInfo(directory).isDir());
    const mode_t mode = directoryMode(directory);
    // For a newly created directory only the two bits for others are compared, since the remaining
    // ones can vary with the umask. An existing directory must match exactly, which shows that its
    // other bits were kept.
    if (expectedMode == 0)
        QCOMPARE(mode & 0005, mode_t(0005));
    else
        QCOMPARE(mode, mode_t(expectedMode));
}

QTEST_GUILESS_MAIN(TestServiceSettings)
#include "tst_servicesettings.moc"
