/*
 * Empties and recreates two folders under one temporary directory and then points QSettings at
 * them for both formats, so setSystemOption reaches the sandbox only when one was constructed
 * before the call.
 */
#include "testsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

TestSettingsSandbox::TestSettingsSandbox()
{
    clear();
}

void TestSettingsSandbox::clear()
{
    QDir(systemDir()).removeRecursively();
    QDir(userDir()).removeRecursively();
    QDir().mkpath(systemDir());
    QDir().mkpath(userDir());
    // QSettings keeps these paths for the whole process, and they apply only to settings objects
    // constructed afterwards.
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::SystemScope, systemDir());
        QSettings::setPath(format, QSettings::UserScope, userDir());
    }
}

QString TestSettingsSandbox::systemDir() const
{
    return m_dir.filePath(QStringLiteral("system"));
}

QString TestSettingsSandbox::userDir() const
{
    return m_dir.filePath(QStringLiteral("user"));
}

void setSystemOption(const QString &key, const QVariant &value)
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.setValue(QStringLiteral("options/") + key, value);
}
