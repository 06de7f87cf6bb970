#pragma once

// The result of an update check: installed and latest version, a notice,
// and the release notes when there are some. The check creates, fills,
// shows and deletes it; its one button closes it.
//   CUpdateCheckDlg dialog(window);
//   dialog.setInstalledVersion(getVersionString()); dialog.setLatestVersion(version);
//   if (dialog.isNewerVersion(version, date, QStringLiteral("yyyy/MM/dd"))) ...

#include <QDate>
#include <QDialog>
#include <QString>

class QUrl;

namespace Ui {
class UpdateCheckDlg;
}

class CUpdateCheckDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CUpdateCheckDlg(QWidget *parent = nullptr);
    ~CUpdateCheckDlg() override;

    // Rich text, as the check builds it.
    void setUpdateInfo(const QString &text);
    void setInstalledVersion(const QString &version);
    void setLatestVersion(const QString &version);
    // Inserted at the cursor, which then goes back to the top.
    void appendInfoHtml(const QString &html);
    void showInfo();

    // "readme-" and the release file name without its last extension.
    QString readmeFileName() const;
    // By three numbers when the installed version has them, else by dates
    // (the listed one read with dateFormat against m_installedBuildDate).
    bool isNewerVersion(const QString &version, const QString &dateText, const QString &dateFormat) const;

    QString m_releaseFileName;
    QDate m_installedBuildDate;

public Q_SLOTS:
    void cancel();

private:
    // Release notes come from a web server: only web links leave the dialog.
    void openLink(const QUrl &url);

    Ui::UpdateCheckDlg *m_ui;
};
