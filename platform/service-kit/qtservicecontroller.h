#pragma once

// Asks about, and talks to, a service by its name from any process: the
// install record and the running copy's control socket (root only).
//
//   QtServiceController controller(QStringLiteral("KVX RYX Service"));
//   if (controller.isRunning()) controller.stop();

#include <QString>

class QtServiceController
{
public:
    explicit QtServiceController(const QString &name);

    bool isInstalled() const;
    // False also when this process may not reach the control socket.
    bool isRunning() const;
    QString serviceName() const;
    // The program recorded at installation; empty when not installed.
    QString serviceFilePath() const;

    // False when no copy runs or it refused this process; stop() returns
    // once the running copy has ended.
    [[nodiscard]] bool stop();
    [[nodiscard]] bool pause();
    [[nodiscard]] bool resume();
    [[nodiscard]] bool sendCommand(int code);

private:
    QString m_name;
};
