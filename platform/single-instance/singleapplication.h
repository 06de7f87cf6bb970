#pragma once

// An application object of which each user runs one: the first start takes
// a lock and listens on a local socket in the user's runtime folder; a later
// start by the same user finds the lock, tells the running one through the
// socket (which emits instanceStarted()) and ends with exit code 0 inside
// its constructor, before the program has made any window.
//   SingleApplication app(argc, argv, {"Maker", "maker.invalid", "Program"});
//   QObject::connect(&app, &SingleApplication::instanceStarted, window, &Window::showAndActivate);
//
// When the lock or the socket cannot be set up the constructor prints one
// error line and ends the process with exit code 1.

#include <platform/single-instance/instancelocation.h>
#include <platform/single-instance/instancelock.h>

#include <QApplication>
#include <QString>

class QLocalServer;
class QLocalSocket;

class SingleApplication : public QApplication
{
    Q_OBJECT

public:
    // timeoutMs bounds how long a second start tries to reach the running
    // one; it ends with 0 also when none answered in that time.
    SingleApplication(int &argc, char **argv, const InstanceIdentity &identity, int timeoutMs = 1000);
    ~SingleApplication() override;

    SingleApplication(const SingleApplication &) = delete;
    SingleApplication &operator=(const SingleApplication &) = delete;

Q_SIGNALS:
    // In the running instance: the same user started the program again.
    void instanceStarted();

private:
    [[noreturn]] void fail(const QString &reason);
    void acceptInstances();
    void readGreeting(QLocalSocket *socket);

    QString m_key;
    InstanceLock m_lock;
    QLocalServer *m_server = nullptr;
};
