/*
 * Declares the UserPrompter that shows real message boxes, so that code holding only the interface
 * can ask the user without knowing about widgets.
 */
#pragma once

// The prompter of the running program: every question is a Userprompt of
// its own, the port-key box a CTimeoutMsgBox.
//   MessageBoxPrompter prompter;
//   widget.setPrompter(&prompter);

#include "userprompter.h"

// Has no fields of its own, so one object can serve several callers; it has to outlive those that
// keep a pointer to it.
class MessageBoxPrompter : public UserPrompter
{
public:
    // The functions that return int hand back the user's answer; those that return void give the
    // caller nothing to act on.
    int askProlongAutoDisconnect(int seconds, const QString &port, const QString &deviceNames,
                                 const QString &server) override;
    void showAutoDisconnectWarning(int seconds, const QString &port, const QString &deviceNames,
                                   const QString &server) override;
    void showOtherUserAutoDisconnect(int seconds, const QString &owner, const QString &port,
                                     const QString &deviceNames, const QString &server) override;
    int askReleasePort(int seconds, const QString &requester, const QString &requesterAddress, const QString &port,
                       const QString &deviceNames, const QString &server) override;
    int showRequestAccepted(int seconds, const QString &owner) override;
    void showRequestDenied(int seconds, const QString &owner) override;
    int askResendRequest(int seconds, const QString &owner) override;
    void showManagerNotRunning(int seconds, const QString &owner) override;
    void showNoConnection(int seconds, const QString &owner) override;
    // Takes an absolute end time where the others take a number of seconds, and is the only one
    // with a parent widget.
    void showPortKeyTimeout(QWidget *parent, const QDateTime &endTime, const QString &portText,
                            const QString &serverText) override;
};
