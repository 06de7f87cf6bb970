/*
 * Fills one text view with a disclaimer followed by licence files. The constructor inserts the
 * disclaimer, then addLicense() appends each text at the end, so the order of the calls is the
 * order on screen. After each step the cursor returns to the start, and the dialog opens at the
 * top.
 */
#include "clicensesdlg.h"

#include <QFile>
#include <QFontMetrics>
#include <QTextCursor>
#include <QTextStream>

namespace {

// The headings and paragraphs go through tr(), while the list of components stays the same in
// every language.
QString disclaimerHtml()
{
    return QStringLiteral("<h2>") + QObject::tr("Open Source Software License Disclaimer and License Texts")
           + QStringLiteral("</h2><p>")
           + QObject::tr("This product was developed by KVX Systems GmbH. It contains and uses software that is "
                         "licensed under various open source licenses, unchanged or modified, in whole or in "
                         "parts. The applicable licenses therefore follow below.")
           + QStringLiteral("</p><ul><li>GNU LESSER GENERAL PUBLIC LICENSE Version 3 (LGPL v3):<ul><li>Qt</li></ul>"
                            "</li><li>OpenSSLv3 toolkit</li><li>net-snmp</li><li>3rd party licenses used in Qt</li>"
                            "</ul><h3>")
           + QObject::tr("Written Offer for LGPL v3") + QStringLiteral("</h3><p>")
           + QObject::tr("On written request by post to KVX Systems GmbH, Example Street 1, 10115 Example City, or "
                         "by e-mail to opensource@example.com, we send you the corresponding source code of the "
                         "LGPL v3 software and further information. Please name the product and its software "
                         "version and give your contact details. We charge for the data carrier, shipping and "
                         "handling. The offer is valid for three years after the distribution of the product "
                         "started and for as long as the software is supported.")
           + QStringLiteral("</p><br /><br />");
}

// Built once: the text does not change while the program runs.
const QString &disclaimer()
{
    // The translation in force at the first call is kept for all later dialogs.
    static const QString text = disclaimerHtml();
    return text;
}

} // namespace

CLicensesDlg::CLicensesDlg(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setupUi(this);
    setWindowTitle(QObject::tr("Open Source Software License Disclaimer and License Texts"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    textEdit->insertHtml(disclaimer());
    textEdit->moveCursor(QTextCursor::Start);
}

void CLicensesDlg::addLicense(const QString &title, const QString &fileName, QStringConverter::Encoding encoding)
{
    QFile file(fileName);
    // Returning before the heading is inserted leaves no title without a text.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTextStream stream(&file);
    // The encoding must be set before readAll(), which decodes the whole file at once.
    stream.setEncoding(encoding);
    const QString text = stream.readAll();
    // insertHtml() writes at the cursor, which was left at the start; without this move the
    // licence would land above the disclaimer.
    textEdit->moveCursor(QTextCursor::End);
    textEdit->insertHtml(QStringLiteral("<h4>") + title.toHtmlEscaped() + QStringLiteral("</h4><br />"));
    // Escaped: licence texts hold "<https://fsf.org/>" and the like.
    textEdit->insertHtml(QStringLiteral("<pre>") + text.toHtmlEscaped() + QStringLiteral("</pre><br />"));
    textEdit->moveCursor(QTextCursor::Start);
}

// Only the width changes, the height stays. It follows the font: at an average of 7 pixels per
// character the dialog becomes 560 pixels wide.
void CLicensesDlg::adjustWidth()
{
    resize(80 * QFontMetrics(textEdit->font()).averageCharWidth(), height());
}

void addShippedLicenses(CLicensesDlg &dialog, const QString &documentationDirectory)
{
    dialog.addLicense(QStringLiteral("GPLv3 and LGPLv3"), documentationDirectory + QStringLiteral("/LICENSE"));
    dialog.addLicense(QStringLiteral("OpenSSLv3 toolkit"),
                      documentationDirectory + QStringLiteral("/LICENSE.OpenSSLv3"));
    dialog.addLicense(QStringLiteral("net-snmp"), documentationDirectory + QStringLiteral("/LICENSE.net-snmp"));
    // In Latin-1 each byte stands for one character, so no byte of this file can fail to decode.
    dialog.addLicense(QStringLiteral("3rd party licenses used in Qt"),
                      documentationDirectory + QStringLiteral("/ThirdPartySoftware_Listing.txt"),
                      QStringConverter::Latin1);
}
