#pragma once

// The update tests' fixtures: files for the peers to serve, the peers as
// child processes, and the system settings the check reads.

#include <tests/support/freeport.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QTcpSocket>
#include <QTest>

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline void setSystemSetting(const QString &key, const QVariant &value)
{
    QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    system.setValue(key, value);
}

inline bool waitForListener(quint16 port)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// A peer program on a port of its own; ends with the test.
struct Peer
{
    ~Peer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    bool start(const QString &program, const QStringList &arguments, const QString &workingDirectory = {})
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(workingDirectory);
        process.start(program, arguments);
        return process.waitForStarted(5000) && waitForListener(port);
    }

    // The request paths that updatepeer.py printed so far.
    QStringList paths()
    {
        output += QString::fromUtf8(process.readAll());
        QStringList seen;
        for (const QString &line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("PATH ")))
                seen.append(line.mid(5).trimmed());
        }
        return seen;
    }

    QProcess process;
    quint16 port = freePort();
    QString output;
};
