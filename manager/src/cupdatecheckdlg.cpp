/*
 * Presents the outcome of an update check and decides whether a listed release is newer than the
 * installed one. The installed version is kept only in its label, which isNewerVersion reads back,
 * so setInstalledVersion has to run before it. m_installedBuildDate must likewise be set before a
 * comparison by date, and m_releaseFileName before readmeFileName. The release notes start hidden:
 * appendInfoHtml fills them and showInfo reveals them.
 */
#include "cupdatecheckdlg.h"

#include "ui_updatecheckdlg.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QRegularExpression>
#include <QTextCursor>
#include <QUrl>

#include <cstdio>

namespace {

// scanf's reading, as the release list's versions have always been read:
// "4.0.8-beta" is 4.0.8, "4.1" is not a version.
bool readVersion(const QString &text, int (&numbers)[3])
{
    // The bytes need a named variable, since sscanf reads through a pointer into them.
    const QByteArray bytes = text.toLocal8Bit();
    return std::sscanf(bytes.constData(), "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]) == 3;
}

} // namespace

CUpdateCheckDlg::CUpdateCheckDlg(QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::UpdateCheckDlg)
{
    m_ui->setupUi(this);
    setWindowTitle(QCoreApplication::applicationName());
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    m_ui->m_installedVersLabel->setText(QObject::tr("Installed version") + QLatin1Char(':'));
    m_ui->m_latestVersLabel->setText(QObject::tr("Latest version") + QLatin1Char(':'));
    m_ui->m_infoGroupBox->hide();
    m_ui->groupBox->setTitle(QObject::tr("Versions"));
    m_ui->m_cancelButton->setText(QObject::tr("OK"));
    connect(m_ui->m_cancelButton, &QPushButton::clicked, this, &CUpdateCheckDlg::cancel);
    // With both kinds of link handling off, the browser neither navigates nor opens anything
    // itself; a click only arrives as anchorClicked, and openLink decides.
    m_ui->m_infoText->setOpenExternalLinks(false);
    m_ui->m_infoText->setOpenLinks(false);
    connect(m_ui->m_infoText, &QTextBrowser::anchorClicked, this, &CUpdateCheckDlg::openLink);
}

CUpdateCheckDlg::~CUpdateCheckDlg()
{
    delete m_ui;
}

void CUpdateCheckDlg::setUpdateInfo(const QString &text)
{
    m_ui->m_updateInfo->setText(text);
}

void CUpdateCheckDlg::setInstalledVersion(const QString &version)
{
    m_ui->m_installedVers->setText(version);
}

void CUpdateCheckDlg::setLatestVersion(const QString &version)
{
    m_ui->m_latestVers->setText(version);
}

void CUpdateCheckDlg::appendInfoHtml(const QString &html)
{
    // Since the cursor ends at the top, a second call puts its text in front of the first.
    m_ui->m_infoText->textCursor().insertHtml(html);
    m_ui->m_infoText->moveCursor(QTextCursor::Start);
}

void CUpdateCheckDlg::showInfo()
{
    m_ui->m_infoGroupBox->show();
}

QString CUpdateCheckDlg::readmeFileName() const
{
    // "tool-4.1.2.exe" gives "readme-tool-4.1.2.html"; a name without a dot is used whole.
    const int dot = m_releaseFileName.lastIndexOf(QLatin1Char('.'));
    const QString baseName = dot < 0 ? m_releaseFileName : m_releaseFileName.left(dot);
    return QStringLiteral("readme-") + baseName.trimmed() + QStringLiteral(".html");
}

bool CUpdateCheckDlg::isNewerVersion(const QString &version, const QString &dateText,
                                     const QString &dateFormat) const
{
    // "." is any character here, as the installed version was always matched.
    static const QRegularExpression threeNumbers(QStringLiteral("^\\d+.\\d+.\\d+$"));
    const QString installed = m_ui->m_installedVers->text();
    if (threeNumbers.match(installed).hasMatch()) {
        int have[3];
        int listed[3];
        // Once the installed version has matched, an unreadable listed version gives false; the
        // dates are not tried.
        if (!readVersion(installed, have) || !readVersion(version, listed))
            return false;
        if (listed[0] != have[0])
            return listed[0] > have[0];
        // Numbers are compared, not text: 4.1.10 is newer than 4.1.2. Equal versions give false.
        if (listed[1] != have[1])
            return listed[1] > have[1];
        return listed[2] > have[2];
    }
    // A date that is missing or does not fit the format gives false, and so does the same day.
    const QDate listedDate = QDate::fromString(dateText, dateFormat);
    return listedDate.isValid() && m_installedBuildDate.isValid() && m_installedBuildDate < listedDate;
}

void CUpdateCheckDlg::cancel()
{
    reject();
}

void CUpdateCheckDlg::openLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        QDesktopServices::openUrl(url);
}
