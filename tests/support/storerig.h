#pragma once

// The rig of the tests of the manager's system-wide writes: a settings
// sandbox and the fake service, whose request port is in the sandbox's system
// file before the first store exists (the store channel reads it once).
//
//   StoreRig rig;
//   QVERIFY2(rig.start(&error), qPrintable(error));
//   const auto changes = rig.changesDuring([] { (void)storeServerFingerprint(digest, address); });

#include <tests/support/fakeservice.h>
#include <tests/support/testsettings.h>

#include <core/local/localpayloadcodec.h>
#include <core/local/qsettingsex.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <functional>

struct StoreRig
{
    TestSettingsSandbox sandbox;
    FakeService service;

    // Also sets the manager's organisation and application names.
    bool start(QString *error)
    {
        QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
        QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
        FakeService::Script script;
        script.notificationChannel = false;
        if (!service.start(script, error))
            return false;
        QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
        system.setValue(QStringLiteral("options/requestSrvPort"), unsigned(service.requestPort()));
        system.sync();
        // The channel reads the port now, so later clear() calls may drop the file.
        QSettingsEx first(QSettings::SystemScope, QCoreApplication::organizationName(),
                          QCoreApplication::applicationName());
        return system.status() == QSettings::NoError;
    }

    // The changes that reached the service since it had mark of them, up to
    // a sentinel sent now behind them on the same connection: proves that
    // nothing else was sent. Empty when the sentinel never came.
    QList<LocalPayloadCodec::StoredProperty> changesSince(qsizetype mark)
    {
        const QString sentinel = QStringLiteral("sentinel/%1").arg(++m_sentinels);
        QSettingsEx(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue(sentinel, true);
        QList<LocalPayloadCodec::StoredProperty> changes;
        const bool arrived = QTest::qWaitFor(
            [&] {
                changes = service.storedChanges();
                return !changes.isEmpty() && changes.last().key == sentinel;
            },
            5000);
        if (!arrived) {
            qWarning("sentinel %s never arrived", qPrintable(sentinel));
            return {};
        }
        return changes.mid(mark, changes.size() - mark - 1);
    }

    QList<LocalPayloadCodec::StoredProperty> changesDuring(const std::function<void()> &action)
    {
        const qsizetype mark = service.storedChanges().size();
        action();
        return changesSince(mark);
    }

    // A settings path below a regular file, which not even root can write.
    bool makeSystemFileUnwritable()
    {
        const QString blocker = sandbox.userDir() + QStringLiteral("/blocker");
        QFile file(blocker);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, blocker);
        return !QSettings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                          QCoreApplication::applicationName())
                    .isWritable();
    }

    void restoreSystemFile()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, sandbox.systemDir());
    }

private:
    int m_sentinels = 0;
};
