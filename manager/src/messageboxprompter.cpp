/*
 * Turns each prompter call into a box on the screen. The timed questions and notices are handed
 * with unchanged arguments to a Userprompt made for that call, and an answer goes back as
 * Userprompt returned it. The port-key warning is built here instead, because it counts down to a
 * fixed end time and has a parent that may be destroyed while it is open.
 */
#include "messageboxprompter.h"

#include "ctimeoutmsgbox.h"
#include "userprompt.h"

#include <QPointer>

int MessageBoxPrompter::askProlongAutoDisconnect(int seconds, const QString &port, const QString &deviceNames,
                                                 const QString &server)
{
    // A local object, gone when the call returns, so no state passes from one prompt to the next.
    Userprompt prompt;
    return prompt.askProlongAutoDisconnect(seconds, port, deviceNames, server);
}

void MessageBoxPrompter::showAutoDisconnectWarning(int seconds, const QString &port, const QString &deviceNames,
                                                   const QString &server)
{
    Userprompt prompt;
    prompt.showAutoDisconnectWarning(seconds, port, deviceNames, server);
}

void MessageBoxPrompter::showOtherUserAutoDisconnect(int seconds, const QString &owner, const QString &port,
                                                     const QString &deviceNames, const QString &server)
{
    Userprompt prompt;
    prompt.showOtherUserAutoDisconnect(seconds, owner, port, deviceNames, server);
}

int MessageBoxPrompter::askReleasePort(int seconds, const QString &requester, const QString &requesterAddress,
                                       const QString &port, const QString &deviceNames, const QString &server)
{
    Userprompt prompt;
    // The number is passed on uninterpreted; its meaning is settled between Userprompt and the
    // caller.
    return prompt.askReleasePort(seconds, requester, requesterAddress, port, deviceNames, server);
}

int MessageBoxPrompter::showRequestAccepted(int seconds, const QString &owner)
{
    Userprompt prompt;
    return prompt.showRequestAccepted(seconds, owner);
}

void MessageBoxPrompter::showRequestDenied(int seconds, const QString &owner)
{
    Userprompt prompt;
    prompt.showRequestDenied(seconds, owner);
}

int MessageBoxPrompter::askResendRequest(int seconds, const QString &owner)
{
    Userprompt prompt;
    return prompt.askResendRequest(seconds, owner);
}

void MessageBoxPrompter::showManagerNotRunning(int seconds, const QString &owner)
{
    Userprompt prompt;
    prompt.showManagerNotRunning(seconds, owner);
}

void MessageBoxPrompter::showNoConnection(int seconds, const QString &owner)
{
    Userprompt prompt;
    prompt.showNoConnection(seconds, owner);
}

void MessageBoxPrompter::showPortKeyTimeout(QWidget *parent, const QDateTime &endTime, const QString &portText,
                                            const QString &serverText)
{
    // Guarded: the parent (the device list) may go while the box waits, and
    // takes the box with it.
    QPointer<CTimeoutMsgBox> box = new CTimeoutMsgBox(QMessageBox::Warning, QObject::tr("Connection timeout"),
                                                      QString(), QMessageBox::Ok, parent);
    // Set explicitly, as a message box otherwise guesses from the text whether it is rich text.
    box->setTextFormat(Qt::RichText);
    box->setDefaultButton(QMessageBox::Ok);
    // The box was created with an empty text. The end time and the template have to be in place
    // before updateTimeoutInTemplate() is called, and that call comes before exec() so that the
    // box does not open empty.
    box->m_endTime = endTime;
    box->m_textTemplate = portKeyTimeoutTemplate(portText, serverText);
    box->updateTimeoutInTemplate();
    // Runs an event loop of its own until the box closes, so other events, the parent's deletion
    // among them, are handled meanwhile.
    box->exec();
    // If the parent took the box with it, the pointer is null by now and the delete does nothing.
    delete box.data();
}
