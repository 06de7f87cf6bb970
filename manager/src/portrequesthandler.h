#pragma once

// The device list's answers to the service's notifications about single
// ports: another host's request for a port this user holds, the answers to
// this user's own requests, the warning before an automatic disconnection
// and the expiring port key. Each notification is copied at once and its
// prompt runs from a later turn of the event loop, never inside the
// notification channel's signal; after every prompt the port row is looked
// up again by server address and port number.
//
//   auto *requests = new PortRequestHandler(widget);
//   requests->setPrompter(&testPrompter);

#include <core/protocol/requestdeviceinfo.h>
#include <core/protocol/varaousted.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class CUsbDevSrvWidget;
class CUsbHubItem;
class UserPrompter;

class PortRequestHandler : public QObject
{
    Q_OBJECT

public:
    // The notifications 4 to 8: what became of this user's own request.
    enum class RequestAnswer { Accepted, Denied, NotAnswered, ManagerNotRunning, NoConnection };

    explicit PortRequestHandler(CUsbDevSrvWidget *widget);
    ~PortRequestHandler() override;

    // Not owned; null goes back to the message boxes.
    void setPrompter(UserPrompter *prompter);
    UserPrompter *prompter();

    void requestArrived(const REQUEST_DEVICE_INFO &request);
    void answerArrived(RequestAnswer answer, const REQUEST_DEVICE_INFO &request);
    void disconnectWarningArrived(const DEVICE_INFO &info);
    void portKeyExpiring(const InAddr &server, const varaOusted &ousted);

private:
    // A port as the open prompts remember it.
    using PortKey = QPair<QString, int>;

    void askRelease(const REQUEST_DEVICE_INFO &request);
    void showAnswer(RequestAnswer answer, const REQUEST_DEVICE_INFO &request);
    void warnDisconnect(DEVICE_INFO info, const QElapsedTimer &arrived);
    void showPortKeyBox(const QHostAddress &server, int port, const QDateTime &endTime);
    // The prompt's seconds: options/disconnectPopupTimeout.
    int promptSeconds() const;
    CUsbHubItem *findPort(const QHostAddress &server, int port) const;

    CUsbDevSrvWidget *m_widget;
    std::unique_ptr<UserPrompter> m_ownPrompter;
    UserPrompter *m_prompter = nullptr;
    QSet<PortKey> m_openRequests;
    QSet<PortKey> m_openWarnings;
};
