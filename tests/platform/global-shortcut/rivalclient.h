#pragma once

// Another X client for the global-shortcut tests (globalshortcutrival), and
// the key presses they inject through XTEST with xdotool, so that presses
// pass the X server's own grab logic.
//
//   RivalClient rival({"a", "ctrl", "alt"});
//   QCOMPARE(rival.nextLine(), QStringLiteral("grabbed"));

#include <tests/support/testprocess.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

class RivalClient
{
public:
    // Generous: the suite runs on loaded machines.
    static constexpr int TimeoutMs = 20000;

    explicit RivalClient(const QStringList &arguments)
    {
        m_process.start(TestProcess::buildPath("tests/platform/global-shortcut/globalshortcutrival"), arguments);
    }

    ~RivalClient()
    {
        // It ends when its standard input closes.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(TimeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(TimeoutMs);
        }
    }

    RivalClient(const RivalClient &) = delete;
    RivalClient &operator=(const RivalClient &) = delete;

    // The next line it prints, or empty when none comes in time.
    QString nextLine()
    {
        const QDeadlineTimer deadline(TimeoutMs);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired()
                || (m_process.state() == QProcess::NotRunning && m_process.bytesAvailable() == 0))
                return {};
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        return QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }

    // Whether a client that tries to grab the combination now is refused.
    static QString probe(const QStringList &arguments)
    {
        RivalClient rival(QStringList{QStringLiteral("--probe")} + arguments);
        return rival.nextLine();
    }

private:
    QProcess m_process;
};

// Runs xdotool with arguments to its end: true when it succeeded.
inline bool xdotool(const QStringList &arguments)
{
    return TestProcess::runTool(QStringList{QStringLiteral("xdotool")} + arguments);
}
