/*
 * Checks that port keys survive storing and reading in each place they can be kept: the user's
 * native or INI file, the system file and an export file. The tests write through the functions
 * under test and look at the raw file, or put a raw value in the file and read it through them.
 * StoreRig records the changes that reach the service, which must come from system-scope writes
 * alone. Its sandbox is emptied after each row, since the fallback rows depend on keys being
 * absent.
 */
#include <manager/src/portkeys.h>

#include <core/local/localcodes.h>
#include <core/util/settingskeys.h>
#include <core/util/storedsecret.h>

#include <tests/support/storerig.h>

#include <QCoreApplication>
#include <QtTest>

#include <memory>

namespace {

// The address occurs again in KeyPath and in the group opened in storeAndRead(); all of them have
// to name the same server. KeyPath is the entry of port 1.
const QHostAddress Server(QStringLiteral("192.168.0.10"));
const QString KeyPath = QStringLiteral("slots/192.168.0.10/usbPortKey1");

enum class Target { UserNative, UserIni, System, ExportFile };

// That one file, without the fallbacks.
std::unique_ptr<QSettings> managerSettings(QSettings::Format format, QSettings::Scope scope)
{
    // QSettings can be neither copied nor moved, so it is handed out by pointer; its destruction
    // writes pending values to the file.
    auto settings = std::make_unique<QSettings>(format, scope, QCoreApplication::organizationName(),
                                                QCoreApplication::applicationName());
    // By default a user-scope object also finds keys of the system file, which would hide a key
    // that was stored in the wrong place.
    settings->setFallbacksEnabled(false);
    return settings;
}

} // namespace

// Lets the target be a column type in the data table.
Q_DECLARE_METATYPE(Target)

class Tst_portkeys : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void storeAndRead_data();
    void storeAndRead();
    void readsStoredForms_data();
    void readsStoredForms();
    void fallback_data();
    void fallback();
    void shortListKeepsOtherPorts();

private:
    StoreRig m_rig;
};

void Tst_portkeys::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

void Tst_portkeys::cleanup()
{
    m_rig.sandbox.clear();
}

void Tst_portkeys::storeAndRead_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<Target>("target");

    // Seven of these eight characters take two bytes in UTF-8, so the key has 64 characters but 8
    // * 15 = 120 bytes. A limit of 64 that counted bytes would cut it short.
    const QByteArray umlauts = QStringLiteral("äöüÄÖÜß-").repeated(8).toUtf8();
    // Guards the row itself: a source file read in the wrong encoding would give another number of
    // characters.
    QCOMPARE(QString::fromUtf8(umlauts).size(), 64);
    const struct
    {
        const char *name;
        QByteArray key;
    } keys[] = {{"empty key", QByteArray()}, {"abc", QByteArrayLiteral("abc")}, {"64 characters with umlauts", umlauts}};
    const struct
    {
        const char *name;
        Target target;
    } targets[] = {{"user native", Target::UserNative},
                   {"user INI", Target::UserIni},
                   {"system through the store", Target::System},
                   {"export file", Target::ExportFile}};
    // Three keys times four targets make twelve rows.
    for (const auto &key : keys) {
        for (const auto &target : targets)
            QTest::addRow("%s, %s", key.name, target.name) << key.key << target.target;
    }
}

// Every target holds the core's stored-secret form, which the service and
// ryxm read; only the system target reaches the service.
void Tst_portkeys::storeAndRead()
{
    QFETCH(QByteArray, key);
    QFETCH(Target, target);

    const QString exportFile = m_rig.sandbox.userDir() + QStringLiteral("/export.ini");
    // For an export both format and scope keep their defaults and go unused, as exportPortKeys()
    // takes a file name instead.
    QSettings::Format format = target == Target::UserIni ? QSettings::IniFormat : QSettings::NativeFormat;
    const QSettings::Scope scope = target == Target::System ? QSettings::SystemScope : QSettings::UserScope;
    bool stored = false;
    // The list holds a single key, which belongs to port 1. The lambda covers just the storing, so
    // the reads further down are not recorded.
    const QList<LocalPayloadCodec::StoredProperty> changes = m_rig.changesDuring([&] {
        if (target == Target::ExportFile)
            stored = exportPortKeys({key}, Server, exportFile);
        else
            stored = storePortKeys({key}, Server, format, scope);
    });
    QVERIFY(stored);

    // Opens the target file anew, without readPortKey(), so that an error made alike in storing
    // and in reading would still show.
    std::unique_ptr<QSettings> file = target == Target::ExportFile
        ? std::make_unique<QSettings>(exportFile, QSettings::IniFormat)
        : managerSettings(format, scope);
    file->setFallbacksEnabled(false);
    const QVariant value = file->value(KeyPath);
    // Holds for the empty key as well: it is stored as an empty byte array. A removed entry would
    // give an invalid QVariant, whose type differs.
    QCOMPARE(value.typeId(), QMetaType::QByteArray);
    QCOMPARE(value.toByteArray().isEmpty(), key.isEmpty());
    // readSecret() takes the name and the port number apart, so the rest of the path has to be
    // opened as a group first.
    file->beginGroup(QStringLiteral("slots/192.168.0.10"));
    QCOMPARE(readSecret(*file, SettingsKeys::usbPortKey, 1).toUtf8(), key);

    if (target == Target::ExportFile) {
        // Neither the selection list nor the service sees an export.
        QVERIFY(managerSettings(QSettings::NativeFormat, QSettings::UserScope)->allKeys().isEmpty());
        QVERIFY(!managerSettings(QSettings::NativeFormat, QSettings::SystemScope)->contains(KeyPath));
    } else {
        QCOMPARE(readPortKey(Server, 1, scope, format), key);
    }

    if (target == Target::System) {
        // Exactly one change for a list of one key: the other ports are neither written nor
        // removed.
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes[0].remove, false);
        QCOMPARE(changes[0].key, KeyPath);
        QCOMPARE(changes[0].value.typeId(), QMetaType::QByteArray);
        // The service gets the same stored form that is in the file, not the plain key.
        QCOMPARE(changes[0].value, value);
    } else {
        QCOMPARE(changes.size(), 0);
    }
}

void Tst_portkeys::readsStoredForms_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QByteArray>("key");
    // A QString is taken as the key itself, while the rows below hold Base64 text in a byte array.
    QTest::newRow("plain text of an old file") << QVariant(QStringLiteral("old key")) << QByteArrayLiteral("old key");
    // A reader that decrypts by itself would read past a 16-byte buffer, or
    // hand another host's bytes on as a key.
    QTest::newRow("17 bytes: no whole blocks") << QVariant(QByteArray(17, 'x').toBase64()) << QByteArray();
    // 272 is 17 * 16, so these are whole blocks and the length is what rules them out.
    QTest::newRow("272 bytes: longer than any key")
        << QVariant(QByteArray(272, 'x').toBase64()) << QByteArray();
    // Two whole blocks and not too long, so this value passes both checks on size and has to be
    // refused for its content.
    QTest::newRow("32 bytes of another host") << QVariant(QByteArray(32, 'x').toBase64()) << QByteArray();
}

void Tst_portkeys::readsStoredForms()
{
    QFETCH(QVariant, stored);
    QFETCH(QByteArray, key);
    // Written directly, as storePortKeys() would turn the value into the current form.
    managerSettings(QSettings::NativeFormat, QSettings::UserScope)->setValue(KeyPath, stored);
    QCOMPARE(readPortKey(Server, 1, QSettings::UserScope, QSettings::NativeFormat), key);
}

// Goes through all sixteen combinations and works out the expected key by rule. In the user scope
// the user's key wins, then the system key, then nothing. In the system scope the user's key never
// counts, and the system key is found in the native format only.
void Tst_portkeys::fallback_data()
{
    QTest::addColumn<bool>("userKey");
    QTest::addColumn<bool>("systemKey");
    QTest::addColumn<QSettings::Scope>("scope");
    QTest::addColumn<QSettings::Format>("format");
    QTest::addColumn<QByteArray>("expected");

    for (const bool userKey : {true, false}) {
        for (const bool systemKey : {true, false}) {
            for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
                for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
                    // Stays empty unless a rule below applies. With only a system key, the user
                    // scope in INI format still gives "system", while the system scope in INI
                    // format gives nothing.
                    QByteArray expected;
                    if (scope == QSettings::UserScope)
                        expected = userKey ? "user" : systemKey ? "system" : "";
                    else if (format == QSettings::NativeFormat && systemKey)
                        expected = "system"; // the flag has no effect in the system scope
                    QTest::addRow("user key %s, system key %s, %s scope, %s", userKey ? "set" : "absent",
                                  systemKey ? "set" : "absent", scope == QSettings::UserScope ? "user" : "system",
                                  format == QSettings::NativeFormat ? "native" : "INI")
                        << userKey << systemKey << scope << format << expected;
                }
            }
        }
    }
}

// The Auto-Connect keys are in the system file of the native format, also
// for a user whose own list is an INI file.
void Tst_portkeys::fallback()
{
    QFETCH(bool, userKey);
    QFETCH(bool, systemKey);
    QFETCH(QSettings::Scope, scope);
    QFETCH(QSettings::Format, format);
    QFETCH(QByteArray, expected);

    // The user's key goes to the format under test, the system key to the native file in each row.
    // That is how the INI rows check that the fallback changes the format along with the scope.
    if (userKey)
        managerSettings(format, QSettings::UserScope)->setValue(KeyPath, storedSecretValue(QStringLiteral("user")));
    if (systemKey)
        managerSettings(QSettings::NativeFormat, QSettings::SystemScope)
            ->setValue(KeyPath, storedSecretValue(QStringLiteral("system")));

    // The last argument turns the fallback on; shortListKeepsOtherPorts() passes false to see one
    // file alone.
    const QList<QByteArray> keys = loadPortKeys(Server, scope, format, true);
    // The list has one entry per port however few keys are stored, and this check also makes the
    // two index accesses below valid.
    QCOMPARE(keys.size(), PortKeyPorts);
    QCOMPARE(keys[0], expected);
    // Port 2 has no key in either file, so it must stay empty and not take over the key of port 1.
    QCOMPARE(keys[1], QByteArray());
}

// A list shorter than PortKeyPorts updates the first ports and leaves the others alone: after
// three new keys, port 4 must still hold "old4". Clearing the ports that are not listed would lose
// their keys.
void Tst_portkeys::shortListKeepsOtherPorts()
{
    QList<QByteArray> old;
    // Ports count from 1 and list entries from 0, so "old1" is entry 0.
    for (int port = 1; port <= PortKeyPorts; ++port)
        old.append("old" + QByteArray::number(port));
    QVERIFY(storePortKeys(old, Server, QSettings::NativeFormat, QSettings::UserScope));
    QVERIFY(storePortKeys({"new1", "new2", "new3"}, Server, QSettings::NativeFormat, QSettings::UserScope));

    QList<QByteArray> expected = old;
    expected[0] = "new1";
    expected[1] = "new2";
    expected[2] = "new3";
    QCOMPARE(loadPortKeys(Server, QSettings::UserScope, QSettings::NativeFormat, false), expected);
}

QTEST_GUILESS_MAIN(Tst_portkeys)
#include "tst_portkeys.moc"
