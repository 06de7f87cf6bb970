#pragma once

// What the device list asks the user, as one interface: the production form
// (MessageBoxPrompter) shows Userprompt and CTimeoutMsgBox boxes, a test
// answers at once. Each call returns when the prompt has ended; the seconds
// come first, the placeholder texts follow in the order of their numbers.

#include <QDateTime>
#include <QString>

class QWidget;

class UserPrompter
{
public:
    virtual ~UserPrompter() = default;

    // Yes, No or Userprompt::TimedOut, as QMessageBox codes.
    virtual int askProlongAutoDisconnect(int seconds, const QString &port, const QString &deviceNames,
                                         const QString &server) = 0;
    virtual void showAutoDisconnectWarning(int seconds, const QString &port, const QString &deviceNames,
                                           const QString &server) = 0;
    virtual void showOtherUserAutoDisconnect(int seconds, const QString &owner, const QString &port,
                                             const QString &deviceNames, const QString &server) = 0;
    virtual int askReleasePort(int seconds, const QString &requester, const QString &requesterAddress,
                               const QString &port, const QString &deviceNames, const QString &server) = 0;
    virtual int showRequestAccepted(int seconds, const QString &owner) = 0;
    virtual void showRequestDenied(int seconds, const QString &owner) = 0;
    virtual int askResendRequest(int seconds, const QString &owner) = 0;
    virtual void showManagerNotRunning(int seconds, const QString &owner) = 0;
    virtual void showNoConnection(int seconds, const QString &owner) = 0;

    // The port-key box: counts down to endTime and closes itself there.
    virtual void showPortKeyTimeout(QWidget *parent, const QDateTime &endTime, const QString &portText,
                                    const QString &serverText) = 0;
};
