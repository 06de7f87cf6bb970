/*
 * Checks which settings scope and format the manager picks, whether it may write there, and which
 * permissions follow. Each row combines three facts: administrator or not, global or own selection
 * list, and a writable or unwritable user INI file. rule() first sets up these facts through the
 * seam, the system settings and the INI path, then compares the answers with a plain formula. The
 * order matters, since the functions under test read that state when they are called.
 */
#include <manager/src/managerseams.h>
#include <manager/src/permissions.h>
#include <manager/src/storagerule.h>

#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QFile>
#include <QtTest>

class Tst_storagerule : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void rule_data();
    void rule();

private:
    TestSettingsSandbox m_sandbox;
};

void Tst_storagerule::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
}

void Tst_storagerule::cleanup()
{
    // Runs after failed rows too, so neither the pretended right nor the stored option reaches the
    // next row.
    ManagerSeams::setAdministrator(std::nullopt);
    m_sandbox.clear();
}

void Tst_storagerule::rule_data()
{
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<bool>("global");
    QTest::addColumn<bool>("iniWritable");

    // Two values for each of three facts give 8 rows, which is the whole truth table.
    for (const bool administrator : {true, false}) {
        for (const bool global : {true, false}) {
            for (const bool iniWritable : {true, false}) {
                QTest::addRow("%s, %s list, user INI %s", administrator ? "administrator" : "user",
                              global ? "global" : "own", iniWritable ? "writable" : "unwritable")
                    << administrator << global << iniWritable;
            }
        }
    }
}

// The storage rule, the rights on it, and every permission kind built on them.
void Tst_storagerule::rule()
{
    QFETCH(bool, administrator);
    QFETCH(bool, global);
    QFETCH(bool, iniWritable);

    ManagerSeams::setAdministrator(administrator);
    {
        // The inner block ends this object's life, which writes the option out before
        // settingsScopeAndFormat() looks for it.
        QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
        system.setValue(QStringLiteral("options/globalSelectionList"), global);
    }
    if (!iniWritable) {
        // File modes do not stop root; a path below a regular file does.
        const QString blocker = m_sandbox.userDir() + QStringLiteral("/blocker");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // QSettings would have to create its organization folder below this path, which fails
        // because the path is a file.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, blocker);
    }

    QSettings::Scope scope = QSettings::UserScope;
    QSettings::Format format = QSettings::IniFormat;
    settingsScopeAndFormat(scope, format);
    // An administrator or a global list is enough for the system scope. A plain user with a global
    // list thus gets a scope without the right to write it, and isSettingsWritable() is false even
    // when the INI file is writable.
    const bool system = administrator || global;
    QCOMPARE(scope, system ? QSettings::SystemScope : QSettings::UserScope);
    QCOMPARE(format, system ? QSettings::NativeFormat : QSettings::IniFormat);
    QCOMPARE(isSettingsWritable(), system ? administrator : iniWritable);
    // The system file is the service's to write: only the right counts.
    QCOMPARE(isScopeWritable(QSettings::SystemScope, QSettings::IniFormat), administrator);

    // A user may edit the selection list only when it is the user's own and the INI file is
    // writable; an administrator may in each row.
    QCOMPARE(hasPermission(PermissionKind::EditSelectionList), administrator || (!global && iniWritable));
    QCOMPARE(hasPermission(PermissionKind::UserPortKeys), true);
    // These kinds follow the administrator right alone: an own, writable list does not help a
    // plain user here.
    for (const PermissionKind kind :
         {PermissionKind::GlobalSelectionListOption, PermissionKind::SystemOptions, PermissionKind::ExportSelectionList,
          PermissionKind::AutoConnect, PermissionKind::AutoConnectPortKeys, PermissionKind::AutoDisconnect,
          PermissionKind::Certificates}) {
        QVERIFY2(hasPermission(kind) == administrator, qPrintable(QString::number(unsigned(kind))));
    }
    // These numbers grant nothing in any row, so being an administrator must not open them either.
    for (const unsigned nothing : {0u, 2u, 3u, 11u, 13u})
        QVERIFY2(!hasPermission(PermissionKind(nothing)), qPrintable(QString::number(nothing)));
}

QTEST_GUILESS_MAIN(Tst_storagerule)
#include "tst_storagerule.moc"
