#include "updatecheck.h"

#include "cupdatecheckdlg.h"
#include "webproxysettings.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QWidget>

UpdateCheck::UpdateCheck(QWidget *window)
    : QObject(window)
    , m_window(window)
{
}

CUpdateCheckDlg *UpdateCheck::updateDialog() const
{
    return m_dialog.data();
}

void UpdateCheck::manualCheckForUpdates()
{
    m_automatic = false;
    checkForUpdates();
}

void UpdateCheck::automaticCheckForUpdates()
{
    m_automatic = true;
    checkForUpdates();
}

void UpdateCheck::checkForUpdates()
{
    // Later, not at once: this may run inside a modal loop that a handler of
    // the earlier manager's reply opened, with that reply still on the stack.
    if (m_manager) {
        m_manager->disconnect(this);
        m_manager->deleteLater();
    }
    m_manager = new QNetworkAccessManager(this);
    connect(m_manager, &QNetworkAccessManager::finished, this, &UpdateCheck::onReplyFinished);
    connect(m_manager, &QNetworkAccessManager::sslErrors, this, &UpdateCheck::onSslErrors);
    connect(this, &UpdateCheck::updateCheckFinished, m_manager, &QObject::deleteLater);
    m_manager->setProxy(webProxy());
    requestUpdateFile(releaseListUrl(), UpdateRequestKind::ReleaseList);
}

void UpdateCheck::requestUpdateFile(const QUrl &url, UpdateRequestKind kind)
{
    if (m_manager)
        sendUpdateRequest(*m_manager, url, kind);
}

void UpdateCheck::onReplyFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const UpdateRequestKind kind = updateRequestKind(reply);
    if (kind == UpdateRequestKind::Unknown || (kind == UpdateRequestKind::ReleaseNotes && !m_dialog))
        return;
    if (isFailedUpdateReply(reply)) {
        if (kind == UpdateRequestKind::ReleaseNotes) {
            // The dialog is shown without notes.
            shrinkDialog();
            showDialogLater();
            Q_EMIT updateCheckFinished();
            return;
        }
        const QString errorString = reply->errorString();
        // The reply is not touched again: a check started while the box is
        // open releases its manager, and the manager its replies.
        Q_EMIT updateCheckFinished();
        if (!m_automatic) {
            QMessageBox box(QMessageBox::Information, QCoreApplication::applicationName(),
                            updateFailedText(errorString), QMessageBox::Ok, m_window);
            box.exec();
        }
        return;
    }
    const QByteArray body = reply->readAll();
    if (kind == UpdateRequestKind::ReleaseList)
        handleReleaseList(body);
    else
        handleReleaseNotes(body);
}

void UpdateCheck::handleReleaseList(const QByteArray &body)
{
    delete m_dialog.data();
    m_dialog = new CUpdateCheckDlg(m_window);
    if (fillUpdateCheckDlg(*m_dialog, body)) {
        QTimer::singleShot(0, this, [this] {
            if (m_dialog)
                requestUpdateFile(releaseNotesUrl(m_dialog->readmeFileName()), UpdateRequestKind::ReleaseNotes);
        });
        return;
    }
    if (m_automatic) {
        delete m_dialog.data();
    } else {
        shrinkDialog();
        showDialogLater();
    }
    Q_EMIT updateCheckFinished();
}

void UpdateCheck::handleReleaseNotes(const QByteArray &body)
{
    const QString notes = releaseNotesText(body);
    if (notes.isEmpty()) {
        shrinkDialog();
    } else {
        m_dialog->appendInfoHtml(notes);
        m_dialog->showInfo();
    }
    Q_EMIT updateCheckFinished();
    showDialogLater();
}

void UpdateCheck::onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    if (ignoresUpdateSslErrors(errors))
        reply->ignoreSslErrors();
}

void UpdateCheck::startUpdateCheckDlg()
{
    // The dialog shown, not m_dialog: a newer check may replace m_dialog
    // while this one runs, and deleting it ends this exec().
    const QPointer<CUpdateCheckDlg> shown = m_dialog;
    if (!shown)
        return;
    shown->exec();
    delete shown.data();
}

void UpdateCheck::shrinkDialog()
{
    if (m_dialog)
        m_dialog->resize(m_dialog->minimumSizeHint().expandedTo(QSize(1, 1)));
}

void UpdateCheck::showDialogLater()
{
    QTimer::singleShot(0, this, &UpdateCheck::startUpdateCheckDlg);
}
