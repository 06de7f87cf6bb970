#pragma once

// The self-closing questions and notices of port requests and automatic
// disconnections. One object serves one prompt: the caller creates it on the
// stack, calls one prompt, which runs the box modally, and lets it go.
//   Userprompt prompt(this);
//   if (prompt.askResendRequest(120, owner) == QMessageBox::Yes) sendAgain();

#include <QMessageBox>
#include <QObject>
#include <QString>

class Userprompt : public QObject
{
    Q_OBJECT

public:
    // What a prompt that closed itself when its time ran out answers.
    static constexpr int TimedOut = 1;

    explicit Userprompt(QObject *parent = nullptr);

    // Yes, No or TimedOut; Enter prolongs.
    int askProlongAutoDisconnect(int seconds, const QString &port, const QString &deviceNames,
                                 const QString &server);
    void showAutoDisconnectWarning(int seconds, const QString &port, const QString &deviceNames,
                                   const QString &server);
    void showOtherUserAutoDisconnect(int seconds, const QString &owner, const QString &port,
                                     const QString &deviceNames, const QString &server);
    // Yes, No or TimedOut; No is the default, so that a stray Enter keeps the port.
    int askReleasePort(int seconds, const QString &requester, const QString &requesterAddress,
                       const QString &port, const QString &deviceNames, const QString &server);
    // The box's own result, or TimedOut.
    int showRequestAccepted(int seconds, const QString &owner);
    void showRequestDenied(int seconds, const QString &owner);
    // Yes, No or TimedOut.
    int askResendRequest(int seconds, const QString &owner);
    void showManagerNotRunning(int seconds, const QString &owner);
    void showNoConnection(int seconds, const QString &owner);

    // Parentless, so that a prompt shows while the main window is hidden in
    // the tray; its text is plain, since names come from other hosts.
    QMessageBox box;
    int result = 0;

public Q_SLOTS:
    // Ends the box's modal loop as a time-out.
    void hide();

private:
    int run(int seconds, const QString &title, const QString &text, QMessageBox::StandardButtons buttons,
            QMessageBox::StandardButton defaultButton, QMessageBox::Icon icon);
    int ask(int seconds, const QString &title, const QString &text, QMessageBox::StandardButton defaultButton,
            QMessageBox::Icon icon);
};
