#pragma once

// What the selection-list dialog needs of the main window: the SLP reply
// handling that probes servers and fills the dialog's network list, the
// set-IP request, the options flow, and the list of addresses already handed
// to a probe. The main window implements it; tests stub it.
//   CSearchDlg dialog(mainWindow, mainWindow);

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

class COptionsDlg;

class SearchDlgHost
{
public:
    virtual ~SearchDlgHost() = default;

    // A datagram of either scanner, unparsed, with its sender.
    virtual void slpProcessReply(const QHostAddress &sender, const QByteArray &datagram) = 0;
    // Sends the SLP set-IP request by multicast; no result.
    virtual void sendSetIpRequest(const QString &name, const QHostAddress &address, const QHostAddress &netmask,
                                  const QHostAddress &gateway) = 0;
    // Fills, runs, saves and applies the options dialog; does not delete it.
    virtual void editOptions(COptionsDlg *dialog) = 0;
    // The server addresses already handed to a probe: a reply from one of
    // them is not probed again until a scan empties the list.
    virtual QList<QHostAddress> &addedServerAddresses() = 0;
};
