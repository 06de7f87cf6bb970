#pragma once

// The requests of the update check and what the main window makes of their
// replies; the window keeps the network manager, the dialog and the flow.
//   sendUpdateRequest(*manager, releaseListUrl(), UpdateRequestKind::ReleaseList);
//   ... in the finished handler:
//   if (updateRequestKind(reply) == UpdateRequestKind::ReleaseList && !isFailedUpdateReply(reply))
//       newer = fillUpdateCheckDlg(*dialog, reply->readAll());

#include <QByteArray>
#include <QList>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <optional>

class CUpdateCheckDlg;
class QNetworkAccessManager;
class QNetworkReply;

enum class UpdateRequestKind { Unknown = 0, ReleaseList = 1, ReleaseNotes = 2 };

// "https" when updateMode is that in any case, else "http".
QString updateScheme();
// Scheme, "://", updateHost and the path as written, read leniently.
QUrl updateServerUrl(const QString &path);
QUrl releaseListUrl();
// The notes file name is one path segment: a "/", "?" or "#" in the name
// the server listed cannot change the path or add a query.
QUrl releaseNotesUrl(const QString &readmeFileName);

// A GET that follows same-or-safer redirects only and ends as a network
// error after the transfer time-out; the reply carries its kind.
QNetworkReply *sendUpdateRequest(QNetworkAccessManager &manager, const QUrl &url, UpdateRequestKind kind);
UpdateRequestKind updateRequestKind(const QNetworkReply *reply);
// A network error, or a redirect that was not followed (3xx).
bool isFailedUpdateReply(const QNetworkReply *reply);

// 30 s unless a test shortened it; std::nullopt goes back to 30 s.
int updateTransferTimeout();
void setUpdateTransferTimeout(std::optional<int> milliseconds);

// True when there are errors and updateIgnoreSslError lists every one.
bool ignoresUpdateSslErrors(const QList<QSslError> &errors);

// Fills the dialog from the release list (installed version and build
// date, latest version, release file name, notice); true when the listed
// release is newer.
bool fillUpdateCheckDlg(CUpdateCheckDlg &dialog, const QByteArray &releaseList);
// The release notes as received: trimmed, empty for white space only.
QString releaseNotesText(const QByteArray &body);
// "Update failed." and the reply's error in parentheses on its own line.
QString updateFailedText(const QString &errorString);
