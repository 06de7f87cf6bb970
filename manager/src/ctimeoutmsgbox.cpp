#include "ctimeoutmsgbox.h"

#include <core/records/addressutils.h>

#include <QPushButton>
#include <QTimer>

namespace {

// Row texts come from device servers. Escaped for rich text, and "%" as its
// entity, so that a name holding "%99" is not taken for the time left.
QString rowText(const QString &text)
{
    return text.toHtmlEscaped().replace(QLatin1Char('%'), QStringLiteral("&#37;"));
}

} // namespace

QString portKeyTimeoutTemplate(const QString &portText, const QString &serverText)
{
    return QStringLiteral("<html>")
           + QObject::tr("Your activated USB port is protected by a port key with a limited validity. The connection "
                         "will time out soon.")
           + QStringLiteral("<br /><table><tr><td>") + QObject::tr("Timeout in")
           + QStringLiteral(":&nbsp;</td><td>%99</td></tr><tr><td>") + QObject::tr("USB port")
           + QStringLiteral(":&nbsp;</td>") + QStringLiteral("<td>%1</td></tr>").arg(rowText(portText))
           + QStringLiteral("<tr><td>") + QObject::tr("RYX server") + QStringLiteral(":&nbsp;</td>")
           + QStringLiteral("<td>%1</td></tr>").arg(rowText(serverText)) + QStringLiteral("</table></html>");
}

CTimeoutMsgBox::CTimeoutMsgBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                               QMessageBox::StandardButtons buttons, QWidget *parent, Qt::WindowFlags flags)
    : QMessageBox(icon, title, text, buttons, parent, flags)
{
}

void CTimeoutMsgBox::finish()
{
    // The first step runs before exec(): an accept() then would be undone by
    // exec() showing the box, so it waits for the box's own loop.
    if (isVisible())
        accept();
    else
        QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection);
}

void CTimeoutMsgBox::countdown()
{
    if (m_seconds < 0) {
        finish();
        return;
    }
    if (QAbstractButton *ok = button(QMessageBox::Ok))
        ok->setText(QObject::tr("OK") + QStringLiteral(" (") + QString::number(m_seconds) + QLatin1Char(')'));
    --m_seconds;
    QTimer::singleShot(1000, this, &CTimeoutMsgBox::countdown);
}

void CTimeoutMsgBox::updateTimeoutInTemplate()
{
    if (!m_endTime.isValid()) {
        finish();
        return;
    }
    // Truncated towards zero: 0.9 s left is 0 and closes the box.
    const qint64 secondsLeft = (m_endTime.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) / 1000;
    if (secondsLeft < 1) {
        finish();
        return;
    }
    QString text = m_textTemplate;
    text.replace(QStringLiteral("%99"), timeSpanText(static_cast<int>(qMin<qint64>(secondsLeft, INT_MAX))));
    setText(text);
    QTimer::singleShot(1000, this, &CTimeoutMsgBox::updateTimeoutInTemplate);
}
