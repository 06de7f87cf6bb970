/*
 * Shows modal message boxes that close themselves after a given number of seconds. The public
 * prompts build their text and pass it to a common routine, directly for notices and through a
 * Yes/No wrapper for questions; that routine sets up the box, starts a timer and blocks until an
 * answer or the time-out. The timer's slot and the routine share the result member, which tells a
 * time-out from a click.
 */
#include "userprompt.h"

#include <QTimer>

namespace {

QString autoDisconnectTitle()
{
    return QObject::tr("Automatic device disconnect");
}

QString portRequestTitle()
{
    return QObject::tr("Port Request");
}

} // namespace

Userprompt::Userprompt(QObject *parent)
    : QObject(parent)
{
    // Added to the flags the box already has, and done before it is shown, because changing the
    // flags of a visible window hides it.
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.setTextFormat(Qt::PlainText);
}

void Userprompt::hide()
{
    // Set before the box is hidden: hiding ends the exec loop in run, which then looks at this
    // value to decide whether the box's own answer counts.
    result = TimedOut;
    box.hide();
}

int Userprompt::run(int seconds, const QString &title, const QString &text, QMessageBox::StandardButtons buttons,
                    QMessageBox::StandardButton defaultButton, QMessageBox::Icon icon)
{
    box.setWindowTitle(title);
    box.setText(text);
    box.setStandardButtons(buttons);
    // Has to follow setStandardButtons, since a default can be chosen only among buttons the box
    // already has.
    box.setDefaultButton(defaultButton);
    box.setIcon(icon);
    // Clears what an earlier prompt on this object left; an old TimedOut would otherwise override
    // the new answer.
    result = 0;
    // Stops with this call, so that a late time-out cannot turn an answer
    // given just before it into TimedOut.
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, this, &Userprompt::hide);
    // 120 seconds become 120000 ms. Zero or a negative number gives 0 ms, so the box closes as
    // soon as its event loop runs.
    timeout.start(qMax(seconds, 0) * 1000);
    // Blocks in a nested event loop, and it is this loop that delivers the time-out. Other events
    // of the application are handled meanwhile too.
    const int answer = box.exec();
    // After a time-out the value from exec is dropped. TimedOut is 1 and differs from the codes of
    // the Yes, No and Ok buttons, so callers can compare against either kind.
    if (result != TimedOut)
        result = answer;
    return result;
}

int Userprompt::ask(int seconds, const QString &title, const QString &text, QMessageBox::StandardButton defaultButton,
                    QMessageBox::Icon icon)
{
    // The other answers are folded into No while a time-out keeps its own code, and the member is
    // rewritten so that it agrees with the returned value.
    const int answer = run(seconds, title, text, QMessageBox::Yes | QMessageBox::No, defaultButton, icon);
    // Escape and the window's close button count as No.
    if (answer != TimedOut && answer != QMessageBox::Yes)
        result = QMessageBox::No;
    return result;
}

int Userprompt::askProlongAutoDisconnect(int seconds, const QString &port, const QString &deviceNames,
                                         const QString &server)
{
    // The texts go in with one arg call, which replaces all placeholders in a single pass; with
    // chained calls a "%2" inside a port or device name would be replaced as well. The two minutes
    // are fixed wording, while seconds sets how long the box stays open.
    const QString text =
        QObject::tr("Your connection to port %1 (%2) on RYX server '%3' will be automatically deactivated in two "
                    "minutes.\nPlease close all applications that may use the device connected to this port before "
                    "the deactivation or prolong your port connection in order to keep using the device. Do you "
                    "wish to prolong your connection?")
            .arg(port, deviceNames, server);
    return ask(seconds, autoDisconnectTitle(), text, QMessageBox::Yes, QMessageBox::NoIcon);
}

void Userprompt::showAutoDisconnectWarning(int seconds, const QString &port, const QString &deviceNames,
                                           const QString &server)
{
    const QString text =
        QObject::tr("Your connection to port %1 (%2) on RYX server '%3' will be automatically deactivated in two "
                    "minutes.\nPlease close all applications that may use the device connected to this port before "
                    "the deactivation.")
            .arg(port, deviceNames, server);
    // The return value is dropped because nothing depends on it here; the result member still
    // tells OK from a time-out.
    run(seconds, autoDisconnectTitle(), text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::NoIcon);
}

void Userprompt::showOtherUserAutoDisconnect(int seconds, const QString &owner, const QString &port,
                                             const QString &deviceNames, const QString &server)
{
    // The owner takes %1 here, so port, devices and server move up by one against the two texts
    // above. A translation may reorder the placeholders but has to keep their numbers.
    const QString text = QObject::tr("%1's connection to port %2 (%3) on RYX server '%4' will be deactivated "
                                     "automatically in two minutes.\nYou may then activate a connection to the port "
                                     "in order to use the device.")
                             .arg(owner, port, deviceNames, server);
    run(seconds, autoDisconnectTitle(), text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::NoIcon);
}

int Userprompt::askReleasePort(int seconds, const QString &requester, const QString &requesterAddress,
                               const QString &port, const QString &deviceNames, const QString &server)
{
    const QString text =
        QObject::tr("The user '%1' at '%2' is requesting the port %3 (%4) on RYX server '%5'.\nDo you want to "
                    "deactivate your connection to the port?\nNote: Please close all applications that may use the "
                    "device connected to this port before deactivating the connection to prevent data loss and "
                    "errors.")
            .arg(requester, requesterAddress, port, deviceNames, server);
    // A time-out comes back as TimedOut and not as No, so the caller can tell a user who refused
    // from one who did not answer.
    return ask(seconds, portRequestTitle(), text, QMessageBox::No, QMessageBox::Question);
}

int Userprompt::showRequestAccepted(int seconds, const QString &owner)
{
    const QString text = QObject::tr("The user '%1' has accepted your request.\nThe port and its connected device "
                                     "will now be connected to your system.")
                             .arg(owner);
    // With OK as the single button, Escape and the close button also yield Ok, so the caller sees
    // Ok or TimedOut.
    return run(seconds, portRequestTitle(), text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Information);
}

void Userprompt::showRequestDenied(int seconds, const QString &owner)
{
    const QString text = QObject::tr("The user '%1' has denied your request.\nYou can try again later or use a "
                                     "device connected to another port.")
                             .arg(owner);
    run(seconds, portRequestTitle(), text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Information);
}

int Userprompt::askResendRequest(int seconds, const QString &owner)
{
    const QString text =
        QObject::tr("The user '%1' did not answer your request.\n Do you want to send another request?").arg(owner);
    // Yes is the default here, so Enter sends the request again, whereas in askReleasePort it
    // refuses.
    return ask(seconds, portRequestTitle(), text, QMessageBox::Yes, QMessageBox::Question);
}

void Userprompt::showManagerNotRunning(int seconds, const QString &owner)
{
    const QString text = QObject::tr("The user '%1' cannot answer your request because the KVX RYX Manager is not "
                                     "running on the user's client.")
                             .arg(owner);
    // The notice ends the same way for its caller whether the user clicks OK or the time runs out.
    run(seconds, portRequestTitle(), text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Information);
}

void Userprompt::showNoConnection(int seconds, const QString &owner)
{
    const QString text = QObject::tr("The user '%1' cannot answer your request because there is no TCP connection "
                                     "available due to firewall settings.")
                             .arg(owner);
    run(seconds, portRequestTitle(), text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Information);
}
