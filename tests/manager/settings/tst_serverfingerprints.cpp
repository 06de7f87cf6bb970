/*
 * Checks where the manager keeps a server's certificate digest and its host name. A digest goes
 * through the store service, whose recorded changes m_rig hands back, and is then read again with
 * storedFingerprint(). A host name is written straight to the settings and must cause no change at
 * the service. The last slot makes both ways of storing fail and limits how long the refusal may
 * take.
 */
#include <manager/src/serverfingerprints.h>

#include <core/local/localcodes.h>
#include <core/util/settingskeys.h>

#include <tests/support/storerig.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QtTest>

class Tst_serverfingerprints : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void storeAndForget_data();
    void storeAndForget();
    void hostnameStaysLocal_data();
    void hostnameStaysLocal();
    void refusedAndUnwritable();

private:
    StoreRig m_rig;
};

void Tst_serverfingerprints::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

void Tst_serverfingerprints::cleanup()
{
    // refusedAndUnwritable() leaves the service refusing, so the answer is set back to success
    // here, whether or not the row passed.
    m_rig.service.setStoreResult(ResultSuccess);
    m_rig.sandbox.clear();
}

void Tst_serverfingerprints::storeAndForget_data()
{
    QTest::addColumn<QHostAddress>("address");
    QTest::newRow("IPv4") << QHostAddress(QStringLiteral("192.168.0.10"));
    // The scope belongs to the key: this row stores under "slots/fe80::1%lo/certSha256".
    QTest::newRow("link-local IPv6 with its scope") << QHostAddress(QStringLiteral("fe80::1%lo"));
}

void Tst_serverfingerprints::storeAndForget()
{
    QFETCH(QHostAddress, address);
    const QString key = QStringLiteral("slots/%1/certSha256").arg(address.toString());
    const QByteArray digest = QCryptographicHash::hash("certificate", QCryptographicHash::Sha256);

    // changesDuring() returns the recorded changes, so the writer's own result comes out through
    // this captured variable.
    bool stored = false;
    QList<LocalPayloadCodec::StoredProperty> changes =
        m_rig.changesDuring([&] { stored = storeServerFingerprint(digest, address); });
    QVERIFY(stored);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes[0].key, key);
    QCOMPARE(changes[0].value.typeId(), QMetaType::QByteArray);
    // The raw digest has 32 bytes, so the stored form is an encoded one; 44 is the length Base64
    // gives for 32 bytes (11 groups of 4). The next check shows that reading gives the raw digest
    // back.
    QCOMPARE(changes[0].value.toByteArray().size(), 44);
    QCOMPARE(storedFingerprint(address), digest);

    // An empty digest forgets the server, yet it is one more write to the same key and not a
    // removal.
    changes = m_rig.changesDuring([&] { stored = storeServerFingerprint(QByteArray(), address); });
    QVERIFY(stored);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes[0].key, key);
    QCOMPARE(changes[0].value, QVariant(QByteArray()));
    QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    // The key still exists with an empty value, and reading it gives an empty digest.
    QVERIFY(system.contains(key));
    QCOMPARE(storedFingerprint(address), QByteArray());
}

void Tst_serverfingerprints::hostnameStaysLocal_data()
{
    QTest::addColumn<QSettings::Format>("format");
    QTest::addColumn<QSettings::Scope>("scope");
    QTest::newRow("system, native") << QSettings::NativeFormat << QSettings::SystemScope;
    QTest::newRow("user, INI") << QSettings::IniFormat << QSettings::UserScope;
}

// The group of a scoped IPv6 address reads back from both formats, and a
// host name never goes to the service.
void Tst_serverfingerprints::hostnameStaysLocal()
{
    QFETCH(QSettings::Format, format);
    QFETCH(QSettings::Scope, scope);
    const QString group = QStringLiteral("fe80::1%lo");
    const QList<LocalPayloadCodec::StoredProperty> changes =
        m_rig.changesDuring([&] { storeServerHostname(QStringLiteral("srv.example.org"), group, format, scope); });
    QCOMPARE(changes.size(), 0);
    QSettings settings(format, scope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
    settings.beginGroup(QStringLiteral("slots"));
    // Colons and the percent sign need escaping in some formats; one child group with exactly this
    // name shows that the escaping is undone on reading.
    QCOMPARE(settings.childGroups(), QStringList{group});
    QCOMPARE(settings.value(group + QStringLiteral("/hostname")), QVariant(QStringLiteral("srv.example.org")));
}

void Tst_serverfingerprints::refusedAndUnwritable()
{
    // With the file closed to local writes, a direct write cannot turn the refusal below into a
    // success.
    if (!m_rig.makeSystemFileUnwritable())
        QSKIP("cannot make the system settings file unwritable here");
    m_rig.service.setStoreResult(ResultMissingRights);
    QElapsedTimer timer;
    timer.start();
    // 32 bytes, the length of a real digest, so this is a store and not the empty digest that
    // forgets a server.
    QVERIFY(!storeServerFingerprint(QByteArray(32, '\1'), QHostAddress(QStringLiteral("192.168.0.10"))));
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
}

QTEST_GUILESS_MAIN(Tst_serverfingerprints)
#include "tst_serverfingerprints.moc"
