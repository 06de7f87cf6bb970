#pragma once

// Another host's network beside the one a test runs in: a namespace of its
// own, held by a sleeping process. Programs run in it under nsenter, and this
// process's sockets are made in it while a NetworkScope lasts.
//
//   OtherNetwork other;
//   QVERIFY2(other.create(&error) && other.linkTo("near", "10.9.0.1/24", "far", "10.9.0.2/24", &error), ...);
//   {
//       NetworkScope there(&other); // networkscope.h
//       QVERIFY(there.isEntered());
//       ... sockets opened here belong to the other network
//   }

#include <core/util/uniquefd.h>

#include <tests/support/testprocess.h>

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

class OtherNetwork
{
public:
    OtherNetwork() = default;
    ~OtherNetwork()
    {
        if (m_holder.state() != QProcess::NotRunning) {
            m_holder.kill();
            m_holder.waitForFinished(1000);
        }
    }
    OtherNetwork(const OtherNetwork &) = delete;
    OtherNetwork &operator=(const OtherNetwork &) = delete;

    bool create(QString *error)
    {
        m_holder.start(TestProcess::toolPath(QStringLiteral("unshare")),
                       {QStringLiteral("-n"), QStringLiteral("--"), TestProcess::toolPath(QStringLiteral("sleep")),
                        QStringLiteral("300")});
        if (!m_holder.waitForStarted(5000)) {
            *error = QStringLiteral("unshare: ") + m_holder.errorString();
            return false;
        }
        const QByteArray own = "/proc/thread-self/ns/net";
        m_path = QStringLiteral("/proc/%1/ns/net").arg(m_holder.processId());
        struct stat mine = {};
        if (::stat(own.constData(), &mine) != 0) {
            *error = QStringLiteral("no %1").arg(QLatin1String(own));
            return false;
        }
        // unshare has to get there before it becomes sleep.
        const bool apart = QTest::qWaitFor(
            [&] {
                struct stat theirs = {};
                return ::stat(QFile::encodeName(m_path).constData(), &theirs) == 0 && theirs.st_ino != mine.st_ino;
            },
            5000);
        m_fd.reset(::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC));
        m_ownFd.reset(::open(own.constData(), O_RDONLY | O_CLOEXEC));
        if (!apart || !m_fd.isValid() || !m_ownFd.isValid()) {
            *error = QStringLiteral("no network namespace at ") + m_path;
            return false;
        }
        return true;
    }

    // A veth pair, one end here and one there, with an address on each.
    bool linkTo(const QString &hereName, const QString &hereAddress, const QString &thereName,
                const QString &thereAddress, QString *error) const
    {
        const QString ip = TestProcess::toolPath(QStringLiteral("ip"));
        const QStringList steps[] = {
            {ip, QStringLiteral("link"), QStringLiteral("add"), hereName, QStringLiteral("type"),
             QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), thereName,
             QStringLiteral("netns"), QString::number(m_holder.processId())},
            {ip, QStringLiteral("addr"), QStringLiteral("add"), hereAddress, QStringLiteral("dev"), hereName},
            {ip, QStringLiteral("link"), QStringLiteral("set"), hereName, QStringLiteral("up")},
            inside({ip, QStringLiteral("addr"), QStringLiteral("add"), thereAddress, QStringLiteral("dev"), thereName}),
            inside({ip, QStringLiteral("link"), QStringLiteral("set"), thereName, QStringLiteral("up")}),
            inside({ip, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}),
        };
        for (const QStringList &step : steps) {
            if (!TestProcess::runTool(step, error))
                return false;
        }
        return true;
    }

    QStringList inside(const QStringList &command) const
    {
        return QStringList{TestProcess::toolPath(QStringLiteral("nsenter")), QStringLiteral("--net=") + m_path,
                           QStringLiteral("--")}
            + command;
    }

    // For this thread only.
    bool enter() const { return ::setns(m_fd.get(), CLONE_NEWNET) == 0; }
    void leave() const { (void)::setns(m_ownFd.get(), CLONE_NEWNET); }

private:
    QProcess m_holder;
    QString m_path;
    UniqueFd m_fd;
    UniqueFd m_ownFd;
};
