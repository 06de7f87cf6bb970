/*
 * Stands in for the interactive prompts of the device list and shows nothing on screen. The
 * overridden prompts all end in record(), which logs the prompt, runs the one-shot hook if it is
 * set, and hands back a scripted or fixed reply. A test sets the answer and the hook before the
 * prompt can open, and reads the log afterwards.
 */
#pragma once

// A prompter for the device-list tests: records every prompt with its
// seconds and texts, answers questions from a script and can run something
// while a prompt is open, as a modal loop would.
//
//   ScriptedPrompter prompter;
//   prompter.answer = QMessageBox::No;
//   widget.setPrompter(&prompter);

#include <manager/src/userprompter.h>

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>

class ScriptedPrompter : public UserPrompter
{
public:
    struct Call
    {
        QString prompt;
        int seconds = 0;
        // In the order of the override's parameters after the seconds, so a test can compare by
        // index.
        QStringList texts;
    };

    QList<Call> calls;
    // Yes, No or Userprompt::TimedOut for every question.
    int answer = QMessageBox::Yes;
    // Runs once inside the next prompt, before it answers.
    std::function<void()> whileOpen;

    QStringList prompts() const
    {
        QStringList names;
        for (const Call &call : calls)
            names.append(call.prompt);
        return names;
    }

    int askProlongAutoDisconnect(int seconds, const QString &port, const QString &deviceNames,
                                 const QString &server) override
    {
        return record("askProlongAutoDisconnect", seconds, {port, deviceNames, server}, answer);
    }
    void showAutoDisconnectWarning(int seconds, const QString &port, const QString &deviceNames,
                                   const QString &server) override
    {
        record("showAutoDisconnectWarning", seconds, {port, deviceNames, server}, 0);
    }
    void showOtherUserAutoDisconnect(int seconds, const QString &owner, const QString &port,
                                     const QString &deviceNames, const QString &server) override
    {
        record("showOtherUserAutoDisconnect", seconds, {owner, port, deviceNames, server}, 0);
    }
    int askReleasePort(int seconds, const QString &requester, const QString &requesterAddress, const QString &port,
                       const QString &deviceNames, const QString &server) override
    {
        return record("askReleasePort", seconds, {requester, requesterAddress, port, deviceNames, server}, answer);
    }
    // Replies Ok whatever answer holds; the script steers the three ask prompts alone.
    int showRequestAccepted(int seconds, const QString &owner) override
    {
        return record("showRequestAccepted", seconds, {owner}, QMessageBox::Ok);
    }
    void showRequestDenied(int seconds, const QString &owner) override
    {
        record("showRequestDenied", seconds, {owner}, 0);
    }
    int askResendRequest(int seconds, const QString &owner) override
    {
        return record("askResendRequest", seconds, {owner}, answer);
    }
    void showManagerNotRunning(int seconds, const QString &owner) override
    {
        record("showManagerNotRunning", seconds, {owner}, 0);
    }
    void showNoConnection(int seconds, const QString &owner) override
    {
        record("showNoConnection", seconds, {owner}, 0);
    }
    void showPortKeyTimeout(QWidget *parent, const QDateTime &endTime, const QString &portText,
                            const QString &serverText) override
    {
        // The end time is logged as seconds left, measured against the clock now, so an end set 60
        // seconds ahead may be logged as 59.
        Q_UNUSED(parent)
        record("showPortKeyTimeout", int(QDateTime::currentDateTimeUtc().secsTo(endTime)), {portText, serverText},
               0);
    }

private:
    int record(const char *prompt, int seconds, const QStringList &texts, int reply)
    {
        // Logged before the hook runs, so the hook already finds the open prompt as the last
        // entry.
        calls.append({QString::fromLatin1(prompt), seconds, texts});
        if (whileOpen) {
            // Taken out and cleared before the call: a prompt opened by the hook does not run it
            // again, and the hook may set a new one for the next prompt.
            const std::function<void()> act = std::move(whileOpen);
            whileOpen = nullptr;
            act();
        }
        // The caller passed answer by value before the hook ran, so a hook that changes it affects
        // later prompts.
        return reply;
    }
};
