/*
 * Turns the service's notifications about single ports into prompts and sends the user's decisions
 * back. The public entry points queue private methods for a later turn of the event loop; these
 * check, where it matters, whether the notification concerns this user, ask through prompter() and
 * act through the widget. The two key sets hold the ports whose prompt is open, so a second
 * notification for the same port does not stack another box, and marks on the row remember what
 * was shown or answered.
 */
#include "portrequesthandler.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbdevsrvwidget.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/manageroptions.h>
#include <manager/src/messageboxprompter.h>
#include <manager/src/ownername.h>
#include <manager/src/userprompt.h>

#include <core/local/localpayloadcodec.h>
#include <core/records/addressutils.h>
#include <core/records/varaaddress.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// Ports behind a port of a newer server are numbered port * 1000 + n.
int plainPort(uint32_t portNumber)
{
    // Port 3002, a device behind port 3, gives 3; a plain 7 stays 7.
    return int(portNumber >= 1000 ? portNumber / 1000 : portNumber);
}

QSettings systemSettings()
{
    // QSettings can be neither copied nor moved; returning the temporary directly builds it in the
    // caller's variable.
    return QSettings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

QString deviceNames(const CUsbHubItem *row)
{
    QStringList names;
    for (const CUsbDeviceItem *device : row->deviceItems())
        names.append(device->cachedStatusText(0));
    return names.join(QStringLiteral(", "));
}

bool isProlongationAllowed(const VARA_ADDRESS &server, int port)
{
    // The bounds keep the shift below within the 32 bits of the mask: with mask 0x5, port 3 looks
    // at bit 2 and gets true, port 2 gets false.
    if (port < 1 || port > 32)
        return false;
    QSettings settings = systemSettings();
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(server));
    const uint mask = readSetting(settings, SettingsDefaults::autoDisconnectProlongation);
    return (mask >> (port - 1)) & 1u;
}

// A user of another computer's domain is shown by the name after it.
QString shownOwner(const QString &owner)
{
    const int slash = owner.indexOf(QLatin1Char('\\'));
    return slash < 0 ? owner : owner.mid(slash + 1);
}

} // namespace

PortRequestHandler::PortRequestHandler(CUsbDevSrvWidget *widget)
    : QObject(widget)
    , m_widget(widget)
{
}

PortRequestHandler::~PortRequestHandler() = default;

void PortRequestHandler::setPrompter(UserPrompter *prompter)
{
    m_prompter = prompter;
}

UserPrompter *PortRequestHandler::prompter()
{
    if (m_prompter)
        return m_prompter;
    // Built on first need and kept, so a later setPrompter(nullptr) returns to the same object.
    if (!m_ownPrompter)
        m_ownPrompter = std::make_unique<MessageBoxPrompter>();
    return m_ownPrompter.get();
}

int PortRequestHandler::promptSeconds() const
{
    QSettings settings = systemSettings();
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    return std::max(0, readSetting(settings, SettingsDefaults::disconnectPopupTimeout));
}

CUsbHubItem *PortRequestHandler::findPort(const QHostAddress &server, int port) const
{
    return m_widget->findHubItem(server, port);
}

void PortRequestHandler::requestArrived(const REQUEST_DEVICE_INFO &request)
{
    // The lambda keeps its own copy of the request, and with this as context Qt drops the call if
    // the handler is gone by then.
    QTimer::singleShot(0, this, [this, request] { askRelease(request); });
}

// Asks the holder of a port whether another user may have it. No and a timeout are answered from
// here, while Yes only parks the request on the row and starts the deactivation. Without a row, or
// for another owner, nothing is sent.
void PortRequestHandler::askRelease(const REQUEST_DEVICE_INFO &request)
{
    const QHostAddress server = fromVaraAddress(request.device.server);
    const int port = int(request.device.portNumber);
    CUsbHubItem *row = findPort(server, port);
    if (!row)
        return;
    // Every manager of this computer hears the request; the owner's answers.
    if (request.device.ownerName != ownerNameText(OwnerNameCapacity))
        return;
    REQUEST_DEVICE_INFO answer = request;
    const PortKey key(server.toString(), port);
    // The port's prompt is still open, so this further request is refused at once, without asking.
    if (m_openRequests.contains(key)) {
        m_widget->emitDeviceRequest(&answer, RyxLocal::CmdRequestDeviceNo);
        return;
    }
    const int seconds = promptSeconds();
    // The texts are taken before the prompt, because the row may not outlive it.
    const QString portText = QString::number(row->deviceInfo().portNumber);
    const QString serverText = row->serverAddress().toString();
    const QString names = deviceNames(row);
    m_openRequests.insert(key);
    const int reply = prompter()->askReleasePort(seconds, request.requesterName,
                                                 fromVaraAddress(request.requesterHost).toString(), portText, names,
                                                 serverText);
    m_openRequests.remove(key);
    QCoreApplication::processEvents();
    row = findPort(server, port);
    if (!row)
        return;
    if (reply == QMessageBox::Yes) {
        // The state cycle answers once the device is deactivated in time.
        row->setPendingRequest(request);
        m_widget->emitDeactivateDeviceSignal(row, 0);
        return;
    }
    // Any reply other than Yes and TimedOut counts as No.
    m_widget->emitDeviceRequest(&answer, reply == Userprompt::TimedOut ? RyxLocal::CmdRequestDeviceTimeout
                                                                       : RyxLocal::CmdRequestDeviceNo);
}

void PortRequestHandler::answerArrived(RequestAnswer answer, const REQUEST_DEVICE_INFO &request)
{
    QTimer::singleShot(0, this, [this, answer, request] { showAnswer(answer, request); });
}

// Tells the requester what became of the request and follows it up: an accepted one plugs the
// device in after the box, an unanswered one can be sent again, and the other three end with their
// box.
void PortRequestHandler::showAnswer(RequestAnswer answer, const REQUEST_DEVICE_INFO &request)
{
    if (request.requesterName != ownerNameText(OwnerNameCapacity))
        return;
    const QString &owner = request.device.ownerName;
    const int seconds = promptSeconds();
    UserPrompter *prompts = prompter();
    switch (answer) {
    case RequestAnswer::Accepted: {
        DEVICE_INFO device = request.device;
        prompts->showRequestAccepted(seconds, owner);
        QCoreApplication::processEvents();
        m_widget->emitPluginDevice(&device);
        break;
    }
    case RequestAnswer::Denied:
        prompts->showRequestDenied(seconds, owner);
        QCoreApplication::processEvents();
        break;
    case RequestAnswer::NotAnswered: {
        const int reply = prompts->askResendRequest(seconds, owner);
        QCoreApplication::processEvents();
        if (reply == QMessageBox::Yes) {
            REQUEST_DEVICE_INFO again = request;
            m_widget->emitDeviceRequest(&again, RyxLocal::CmdRequestDevice);
        }
        break;
    }
    case RequestAnswer::ManagerNotRunning:
        prompts->showManagerNotRunning(seconds, owner);
        QCoreApplication::processEvents();
        break;
    case RequestAnswer::NoConnection:
        prompts->showNoConnection(seconds, owner);
        QCoreApplication::processEvents();
        break;
    }
}

void PortRequestHandler::disconnectWarningArrived(const DEVICE_INFO &info)
{
    // A prolongation's extra seconds count from here.
    QElapsedTimer arrived;
    arrived.start();
    QTimer::singleShot(0, this, [this, info, arrived] { warnDisconnect(info, arrived); });
}

// Handles the warning before an automatic disconnection in one of three ways. Another user's
// device gives a notice; an own device whose port allows prolongation, and that was not prolonged
// yet, gives the question and on Yes the restart of the timeout; any other own device gives a
// plain warning. The marks on the row keep a repeated warning from asking or telling twice.
void PortRequestHandler::warnDisconnect(DEVICE_INFO info, const QElapsedTimer &arrived)
{
    const int port = plainPort(info.portNumber);
    // Only an exact 1 means already prolonged; larger values are read as not prolonged.
    if (info.prolonged > 1)
        info.prolonged = 0;
    const QHostAddress server = fromVaraAddress(info.server);
    CUsbHubItem *row = findPort(server, port);
    if (!row)
        return;
    const PortKey key(server.toString(), port);
    if (m_openWarnings.contains(key))
        return;
    const int seconds = promptSeconds();
    const QString portText = QString::number(row->portNumber());
    const QString serverText = server.toString();
    const QString names = deviceNames(row);
    UserPrompter *prompts = prompter();

    if (info.ownerName != ownerNameText(OwnerNameCapacity)) {
        if (row->otherUserNoticeShown != 0)
            return;
        m_openWarnings.insert(key);
        prompts->showOtherUserAutoDisconnect(seconds, shownOwner(info.ownerName), portText, names, serverText);
        m_openWarnings.remove(key);
        QCoreApplication::processEvents();
        if ((row = findPort(server, port)))
            row->otherUserNoticeShown = 1024;
        return;
    }

    if (isProlongationAllowed(info.server, port) && info.prolonged == 0) {
        // The answer stays on the row: with a kept Yes the next warning prolongs without a box,
        // and with another kept reply it ends here silently.
        if (row->prolongAnswer == 0) {
            m_openWarnings.insert(key);
            const int reply = prompts->askProlongAutoDisconnect(seconds, portText, names, serverText);
            m_openWarnings.remove(key);
            QCoreApplication::processEvents();
            if (!(row = findPort(server, port)))
                return;
            row->prolongAnswer = reply;
        }
        if (row->prolongAnswer != QMessageBox::Yes)
            return;
        info.prolonged = 1;
        // The time since the warning arrived is taken off: with 30 seconds and an answer after
        // 12.4, (30000 - 12400) / 1000 gives 17. A late answer gives 0, and the upper clamp keeps
        // the value within 16 bits.
        const qint64 extra = (qint64(seconds) * 1000 - arrived.elapsed()) / 1000;
        const quint16 extraSeconds =
            quint16(std::clamp<qint64>(extra < 1 ? 0 : extra, 0, std::numeric_limits<quint16>::max()));
        QByteArray reply;
        // The service answers "1"; nothing depends on it.
        (void)m_widget->syncRequest()->sendFrame(RyxLocal::CmdRestartTimeout,
                                                 LocalPayloadCodec::encodeRestartTimeout(info, extraSeconds), &reply);
        return;
    }

    if (row->disconnectWarningShown != 0)
        return;
    if (isConTimeoutWarningEnabled()) {
        m_openWarnings.insert(key);
        prompts->showAutoDisconnectWarning(seconds, portText, names, serverText);
        m_openWarnings.remove(key);
        QCoreApplication::processEvents();
        if (!(row = findPort(server, port)))
            return;
    }
    // Also set when the warning is switched off, so turning it on later brings no box for this row
    // while the mark stands.
    row->disconnectWarningShown = 1024;
}

void PortRequestHandler::portKeyExpiring(const InAddr &server, const varaOusted &ousted)
{
    if (ousted.flags >= 0)
        return;
    const QHostAddress address = fromVaraAddress(varaAddressFromInAddr(server));
    const int port = ousted.busno;
    if (!m_widget->findServerItemByName(address, QString()))
        return;
    CUsbHubItem *row = findPort(address, port);
    if (!row)
        return;
    // The service stored the new expiry before it notified.
    row->updateConnectionTimeout();
    // The box counts against the real clock.
    const QDateTime endTime = QDateTime::currentDateTimeUtc().addSecs(qint64(ousted.expirySeconds));
    // Checked after updateConnectionTimeout, so the row is brought up to date even with warnings
    // switched off.
    if (!isConTimeoutWarningEnabled())
        return;
    QTimer::singleShot(0, this, [this, address, port, endTime] { showPortKeyBox(address, port, endTime); });
}

void PortRequestHandler::showPortKeyBox(const QHostAddress &server, int port, const QDateTime &endTime)
{
    // Both rows are looked up afresh, as the list may have changed while the call was queued.
    // endTime is a point in time, so that wait does not lengthen the countdown.
    const CUsbDevSrvItem *serverRow = m_widget->findServerItemByName(server, QString());
    const CUsbHubItem *row = findPort(server, port);
    if (!serverRow || !row)
        return;
    prompter()->showPortKeyTimeout(m_widget, endTime, row->text(0), serverRow->text(0));
    QCoreApplication::processEvents();
}
