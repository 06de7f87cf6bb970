/*
 * Turns the update options into request URLs, sends the GETs and makes sense of their replies.
 * Each reply carries its kind as a property, so one finished handler can tell the release list
 * from the notes, check for failure and pass the body on to be shown. The time-out override is the
 * one piece of state kept between calls.
 */
#include "updaterequests.h"

#include "builddate.h"
#include "cupdatecheckdlg.h"
#include "manageroptions.h"
#include "updatelist.h"

#include <core/util/versionstring.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

constexpr char KindProperty[] = "updateRequestKind";
constexpr int DefaultTransferTimeout = 30000;

std::optional<int> &transferTimeoutOverride()
{
    // One object shared by the getter and the setter below; while it is empty the default applies.
    static std::optional<int> timeout;
    return timeout;
}

} // namespace

QString updateScheme()
{
    return updateModeOption().toLower() == QLatin1String("https") ? QStringLiteral("https") : QStringLiteral("http");
}

QUrl updateServerUrl(const QString &path)
{
    // The host option is joined as text, so it may carry a port such as host:8080, and a non-empty
    // path has to begin with a slash or it would run into the host name.
    return QUrl(updateScheme() + QStringLiteral("://") + updateHostOption() + path, QUrl::TolerantMode);
}

QUrl releaseListUrl()
{
    return updateServerUrl(updateFilePath());
}

QUrl releaseNotesUrl(const QString &readmeFileName)
{
    QUrl url = updateServerUrl(QString());
    // Tolerant mode keeps the escapes made here: "a/b?.txt" goes in as "a%2Fb%3F.txt", while
    // decoded mode would escape each percent sign again.
    url.setPath(updatePathOption() + QString::fromLatin1(QUrl::toPercentEncoding(readmeFileName)),
                QUrl::TolerantMode);
    return url;
}

QNetworkReply *sendUpdateRequest(QNetworkAccessManager &manager, const QUrl &url, UpdateRequestKind kind)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(updateTransferTimeout());
    QNetworkReply *reply = manager.get(request);
    // By kind, not by URL: a redirected reply's URL is the target's.
    reply->setProperty(KindProperty, static_cast<int>(kind));
    return reply;
}

UpdateRequestKind updateRequestKind(const QNetworkReply *reply)
{
    // A reply without the property yields an invalid variant, which converts to 0 and so to
    // Unknown.
    switch (reply->property(KindProperty).toInt()) {
    case static_cast<int>(UpdateRequestKind::ReleaseList):
        return UpdateRequestKind::ReleaseList;
    case static_cast<int>(UpdateRequestKind::ReleaseNotes):
        return UpdateRequestKind::ReleaseNotes;
    default:
        return UpdateRequestKind::Unknown;
    }
}

bool isFailedUpdateReply(const QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError)
        return true;
    // Qt follows what it may; what is left is an answer without a usable
    // target, and following it by hand would undo the redirect policy.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply without an HTTP status gives 0 here and does not count as a redirect.
    return status >= 300 && status < 400;
}

int updateTransferTimeout()
{
    return transferTimeoutOverride().value_or(DefaultTransferTimeout);
}

void setUpdateTransferTimeout(std::optional<int> milliseconds)
{
    transferTimeoutOverride() = milliseconds;
}

bool ignoresUpdateSslErrors(const QList<QSslError> &errors)
{
    // Without this test an empty list would pass the loop below and count as ignorable.
    if (errors.isEmpty())
        return false;
    const QList<int> ignorable = ignoredUpdateSslErrors();
    for (const QSslError &error : errors) {
        if (!ignorable.contains(static_cast<int>(error.error())))
            return false;
    }
    return true;
}

bool fillUpdateCheckDlg(CUpdateCheckDlg &dialog, const QByteArray &releaseList)
{
    QString version;
    QString date;
    QString fileName;
    parseUpdateList(releaseList, version, date, fileName);
    dialog.setInstalledVersion(getVersionString());
    dialog.m_installedBuildDate = buildDate();
    dialog.setLatestVersion(version);
    dialog.m_releaseFileName = fileName;
    // The format matches list dates such as 2024/06/03; the result picks the notice and is
    // returned.
    const bool newer = dialog.isNewerVersion(version, date, QStringLiteral("yyyy/MM/dd"));
    if (newer)
        dialog.setUpdateInfo(QStringLiteral("<b><font color=\"darkred\">") + QObject::tr("A new version is available.")
                             + QStringLiteral("</b></font>"));
    else
        dialog.setUpdateInfo(QStringLiteral("<b><font color=\"darkred\">")
                             + QObject::tr("You already have the latest version.") + QStringLiteral("</b>"));
    return newer;
}

QString releaseNotesText(const QByteArray &body)
{
    return QString::fromUtf8(body).trimmed();
}

QString updateFailedText(const QString &errorString)
{
    return QObject::tr("Update failed.") + QStringLiteral("\n(") + errorString + QLatin1Char(')');
}
