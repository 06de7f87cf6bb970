#pragma once

// One update check after the other, for the main window: the release list,
// for a newer release its notes, then the update dialog. An automatic check
// is silent unless there is a newer release; a manual one also reports the
// latest version and failures. The window connects its Help entry and the
// service wait to the two check slots.
//   auto *check = new UpdateCheck(window);
//   connect(checkForUpdatesAction, &QAction::triggered, check, &UpdateCheck::manualCheckForUpdates);

#include "updaterequests.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslError>

class CUpdateCheckDlg;
class QNetworkAccessManager;
class QNetworkReply;
class QWidget;

class UpdateCheck : public QObject
{
    Q_OBJECT

public:
    // The window is the parent of the dialogs and of this object.
    explicit UpdateCheck(QWidget *window);

    // The dialog of the running check; null when there is none.
    CUpdateCheckDlg *updateDialog() const;

public Q_SLOTS:
    void manualCheckForUpdates();
    void automaticCheckForUpdates();
    void checkForUpdates();
    void requestUpdateFile(const QUrl &url, UpdateRequestKind kind);
    void onReplyFinished(QNetworkReply *reply);
    void onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    // Shows the dialog modally and deletes it afterwards; always posted,
    // so that the reply handler has returned first.
    void startUpdateCheckDlg();

Q_SIGNALS:
    // A check is over; its network manager goes with it.
    void updateCheckFinished();

private:
    void handleReleaseList(const QByteArray &body);
    void handleReleaseNotes(const QByteArray &body);
    void shrinkDialog();
    void showDialogLater();

    QWidget *m_window;
    QPointer<QNetworkAccessManager> m_manager;
    QPointer<CUpdateCheckDlg> m_dialog;
    bool m_automatic = false;
};
