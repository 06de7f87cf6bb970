#pragma once

// The real peers of the server-management tests, each started inside the
// test's own network namespace: the simulated device server with its SLP
// responder, snmpd with a configuration the test writes, danted for SOCKS5.
// With CI set, a peer program that is missing fails the case: a lost
// install step must not hide behind skipped cases.

#include <manager/src/snmpoids.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simslpresponder.h>

#include <tests/core/net/netpeers.h>
#include <tests/core/net/privatenetwork.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QVariant>

#include <arpa/inet.h>

namespace ServerPeers {

inline QString programPath(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

// A value of group options in the user's file, where the probes read their
// time-outs.
inline void setUserOption(const char *key, const QVariant &value)
{
    QSettings settings;
    settings.setValue(QStringLiteral("options/%1").arg(QLatin1String(key)), value);
}

inline bool mustHavePeers()
{
    return qEnvironmentVariableIsSet("CI");
}

inline bool bringUpLoopback()
{
    return PrivateNetwork::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                QStringLiteral("lo"), QStringLiteral("up")});
}

inline uint32_t ipv4HostOrder(const char *text)
{
    return QHostAddress(QLatin1String(text)).toIPv4Address();
}

// Enterprise + "." + suffix as text, for the agent's configuration.
inline QByteArray enterpriseText(const char *suffix)
{
    return QByteArray(SnmpOids::Enterprise) + '.' + suffix;
}

// snmpd on address:161 with INTEGER objects (override lines) and objects of
// other types (a pass script, since override takes no IpAddress).
class SnmpAgent
{
public:
    using Objects = QList<QPair<QByteArray, QByteArray>>; // suffix, "integer 9201" / "ipaddress 1.2.3.4"

    bool start(const QString &program, const QString &address, const Objects &integers, const Objects &others,
               QString &error)
    {
        if (!m_dir.isValid()) {
            error = QStringLiteral("no temporary folder");
            return false;
        }
        QByteArray config = "agentaddress udp:" + address.toLatin1() + ":161\n"
                            "rocommunity public\n"
                            "[snmp] persistentDir " + m_dir.path().toLocal8Bit() + "\n";
        for (const auto &[suffix, value] : integers)
            config += "override " + enterpriseText(suffix.constData()) + ' ' + value + '\n';
        if (!others.isEmpty()) {
            const QString script = m_dir.filePath(QStringLiteral("pass.sh"));
            QByteArray body = "#!/bin/sh\n[ \"$1\" = \"-g\" ] || exit 0\ncase \"$2\" in\n";
            for (const auto &[suffix, value] : others) {
                const QList<QByteArray> parts = value.split(' ');
                body += '.' + enterpriseText(suffix.constData()) + ") printf '%s\\n%s\\n%s\\n' \"$2\" " + parts.at(0)
                        + ' ' + parts.value(1) + " ;;\n";
            }
            body += "esac\n";
            QFile file(script);
            if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
                return false;
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            config += "pass ." + enterpriseText("2.4") + ' ' + script.toLocal8Bit() + '\n';
        }
        const QString configPath = m_dir.filePath(QStringLiteral("snmpd.conf"));
        QFile file(configPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
            error = QStringLiteral("cannot write the configuration");
            return false;
        }
        file.close();
        // -C: only this configuration; -f -Lo: in the foreground, log to stdout.
        if (!m_process.start(program, {QStringLiteral("-f"), QStringLiteral("-Lo"), QStringLiteral("-C"),
                                       QStringLiteral("-c"), configPath, QStringLiteral("-p"),
                                       m_dir.filePath(QStringLiteral("snmpd.pid"))})) {
            error = QStringLiteral("snmpd does not start");
            return false;
        }
        if (m_process.waitForOutput(QRegularExpression(QStringLiteral("NET-SNMP version")), 10000).isNull()) {
            error = QString::fromLocal8Bit(m_process.output());
            return false;
        }
        return true;
    }

    QByteArray output() { return m_process.output(); }

private:
    // snmpd splits the pass command at blanks: no blank in the path.
    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/ryx-snmpd-XXXXXX")};
    PeerProcess m_process;
};

// A UDP socket that reads every datagram and never answers.
class SilentUdpPort
{
public:
    bool start(const QHostAddress &address, quint16 port)
    {
        return m_socket.bind(address, port);
    }

private:
    QUdpSocket m_socket;
};

} // namespace ServerPeers

// Skips, or with CI set fails, when the program is not installed.
#define RYX_REQUIRE_PEER(path, name)                                                                                   \
    do {                                                                                                               \
        if ((path).isEmpty()) {                                                                                        \
            if (ServerPeers::mustHavePeers())                                                                          \
                QFAIL(name " is not installed (scripts/install-deps.sh installs it)");                                 \
            QSKIP(name " is not installed (scripts/install-deps.sh installs it)");                                     \
        }                                                                                                              \
    } while (false)
