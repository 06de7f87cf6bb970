#pragma once

#include <QString>
#include <QVariant>
#include <QTemporaryDir>

// Points every QSettings store (user and system scope, native and INI format)
// into a fresh temporary folder, so tests never touch /etc or the home folder.
// Create one before the first settings object of a test; clear() starts over.
class TestSettingsSandbox
{
public:
    TestSettingsSandbox();

    // Removes every settings file written so far.
    void clear();

    QString systemDir() const;
    QString userDir() const;

private:
    QTemporaryDir m_dir;
};

// Writes options/<key> into the system-wide settings of the application.
void setSystemOption(const QString &key, const QVariant &value);
