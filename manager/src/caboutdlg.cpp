/*
 * Builds the about box once, in the constructor: the labels get their finished HTML there and are
 * not refreshed later. The helpers assemble the markup, contactTable() inside supportBlock() and
 * link() inside addressBlock(), while the constructor adds the program name, the version with the
 * mode, and the build year. The texts go into the HTML unescaped, so a new one with & or < has to
 * be written as markup.
 */
#include "caboutdlg.h"

#include "builddate.h"
#include "managerseams.h"
#include "ui_aboutdlg.h"

#include <core/util/versionstring.h>

#include <QCoreApplication>
#include <QPushButton>

namespace {

// The contact data are placeholders of reserved example domains and
// numbers until a distributor fills in its own.
QString contactTable(const QString &phone, const QString &email, const QString &web)
{
    // One arg() call with all six texts fills the placeholders in a single pass, so a % inside a
    // value, such as an encoded character in a link, is not taken for a placeholder. %4 and %6
    // occur twice: the address is both the link's target and its visible text.
    return QStringLiteral("<table border=\"0\" cellspacing=\"0\">"
                          "<tr><td valign=\"top\">%1: </td><td valign=\"top\">%2</td></tr>"
                          "<tr><td valign=\"top\">%3: </td><td valign=\"top\">"
                          "<a href=\"mailto:%4\" style=\"text-decoration:none\">%4</a></td></tr>"
                          "<tr><td valign=\"top\">%5: </td><td valign=\"top\">"
                          "<a href=\"%6\" style=\"text-decoration:none\">%6</a></td></tr>"
                          "</table>")
        .arg(QObject::tr("Phone"), phone, QObject::tr("Email"), email, QObject::tr("Web"), web);
}

QString supportBlock(const QString &invitation, const QString &hours, const QString &phone, const QString &email,
                     const QString &web)
{
    return QStringLiteral("<html>") + invitation + QStringLiteral("<br />") + hours
           + contactTable(phone, email, web) + QStringLiteral("</html>");
}

QString link(const QString &target, const QString &text)
{
    return QStringLiteral("<a href=\"%1\" style=\"text-decoration:none\">%2</a>").arg(target, text);
}

QString addressBlock()
{
    // Empty cell between the columns. The first row has one cell, the two after it seven: address
    // part, gap, label, value, gap, label, value. A row in another order would put its labels out
    // of line.
    const QString gap = QStringLiteral("<td width=\"20\"></td>");
    return QStringLiteral("<html><table border=\"0\" cellspacing=\"0\">")
           + QStringLiteral("<tr><td>KVX Systems GmbH</td></tr>")
           + QStringLiteral("<tr><td>Example Street 1</td>") + gap + QStringLiteral("<td>")
           + QObject::tr("Phone") + QStringLiteral(": </td><td>+49 30 5550100</td>") + gap
           + QStringLiteral("<td>") + QObject::tr("Email") + QStringLiteral(": </td><td>")
           + link(QStringLiteral("mailto:info@example.com"), QStringLiteral("info@example.com"))
           + QStringLiteral("</td></tr>") + QStringLiteral("<tr><td>10115 Example City</td>") + gap
           + QStringLiteral("<td>") + QObject::tr("Fax") + QStringLiteral(": </td><td>+49 30 5550199</td>") + gap
           + QStringLiteral("<td>") + QObject::tr("Web") + QStringLiteral(": </td><td>")
           + link(QStringLiteral("https://www.example.com"), QStringLiteral("www.example.com"))
           + QStringLiteral("</td></tr></table></html>");
}

} // namespace

CAboutDlg::CAboutDlg(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_ui(new Ui::CAboutDlg)
{
    m_ui->setupUi(this);
    // setupUi() has to run first, as it installs the layout used here. SetFixedSize holds the
    // dialog at its size hint, so it follows the length of the texts and cannot be resized by the
    // user.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    // The class has no Q_OBJECT macro and so no translation context of its own; its texts are
    // looked up under QObject.
    setWindowTitle(QObject::tr("About %1").arg(QCoreApplication::applicationName()));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    m_ui->okButton->setText(QObject::tr("OK"));
    QObject::connect(m_ui->okButton, &QPushButton::clicked, this, &QDialog::accept);

    m_ui->nameLabel->setText(QStringLiteral("<html><h1>") + QCoreApplication::applicationName()
                             + QStringLiteral("</h1></html>"));
    QString version = QStringLiteral("<html>Version ") + getVersionString();
    // With version 1.2 the label reads "Version 1.2 - admin mode"; an empty mode text drops the
    // dash as well.
    const QString mode = modeText();
    if (!mode.isEmpty())
        version += QStringLiteral(" - ") + mode;
    m_ui->versionLabel->setText(version + QStringLiteral("</html>"));
    m_ui->copyrightLabel->setText(QStringLiteral("<html>Copyright &copy; %1 KVX Systems GmbH. All rights "
                                                 "reserved.</html>")
                                      .arg(buildDate().year()));
    m_ui->supportTitleLabel->setText(QStringLiteral("<html><h3>") + QObject::tr("Support")
                                     + QStringLiteral("</h3></html>"));
    m_ui->supportFirstLabel->setText(
        supportBlock(QObject::tr("Please contact our support team if you have any questions."),
                     QObject::tr("Monday to Friday, 9:00 to 17:00 (CET)"), QStringLiteral("+49 30 5550110"),
                     QStringLiteral("support@example.com"), QStringLiteral("https://support.example.com")));
    m_ui->supportSecondLabel->setText(
        supportBlock(QObject::tr("Customers in North America please contact our regional support."),
                     QObject::tr("Monday to Friday, 9:00 to 17:00 (EST)"), QStringLiteral("+1 555 0100"),
                     QStringLiteral("support-us@example.com"), QStringLiteral("https://support.example.net")));
    m_ui->addressTitleLabel->setText(QStringLiteral("<html><h3>") + QObject::tr("Company")
                                     + QStringLiteral("</h3></html>"));
    m_ui->addressLabel->setText(addressBlock());
}

CAboutDlg::~CAboutDlg()
{
    // Frees just the struct of pointers; the widgets are children of the dialog and go with it.
    delete m_ui;
}

QString CAboutDlg::modeText()
{
    return ManagerSeams::isAdministrator() ? QObject::tr("admin mode") : QObject::tr("user mode");
}
