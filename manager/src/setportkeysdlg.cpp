/*
 * Shows one key edit per port and hands the keys back as a list in port order. The form holds
 * PortMaskRows rows; the constructor gives each edit a validator and hides the rows above the port
 * count. setPortKeys() fills the edits before the dialog runs, and getPortKeys() reads them
 * afterwards.
 */
#include "setportkeysdlg.h"

#include "portkeyvalidator.h"
#include "portmasks.h"

#include "ui_setportkeysdlg.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>

SetPortKeysDlg::SetPortKeysDlg(uint portCount, const QHostAddress &serverAddress, QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::SetPortKeysDlg)
    , m_portCount(portCount)
    , m_serverAddress(serverAddress)
{
    m_ui->setupUi(this);
    m_ui->m_description->setStyleSheet(QStringLiteral("border: native;"));
    retranslateRows();
    for (uint port = 1; port <= PortMaskRows; ++port) {
        keyEdit(port)->setValidator(new PortKeyValidator(keyEdit(port)));
        const bool shown = port <= portCount;
        keyEdit(port)->setVisible(shown);
        findChild<QLabel *>(QStringLiteral("m_usbLabel%1").arg(port))->setVisible(shown);
    }
    if (portCount <= 10) {
        // removeItem() gives the spacer back to the caller without deleting it, so it is deleted
        // here; the null keeps the form from holding a dangling pointer.
        m_ui->gridLayout->removeItem(m_ui->columnSpacer);
        delete m_ui->columnSpacer;
        m_ui->columnSpacer = nullptr;
    }
}

SetPortKeysDlg::~SetPortKeysDlg()
{
    delete m_ui;
}

QLineEdit *SetPortKeysDlg::keyEdit(uint port) const
{
    return findChild<QLineEdit *>(QStringLiteral("m_usbPortKeyEdit%1").arg(port));
}

void SetPortKeysDlg::retranslateRows()
{
    for (uint port = 1; port <= PortMaskRows; ++port)
        findChild<QLabel *>(QStringLiteral("m_usbLabel%1").arg(port))
            ->setText(QObject::tr("USB port") + QLatin1Char(' ') + QString::number(port));
    m_ui->m_okButton->setText(QObject::tr("OK"));
    m_ui->m_cancelButton->setText(QObject::tr("Cancel"));
}

void SetPortKeysDlg::setPortKeys(const QList<QByteArray> &keys)
{
    for (qsizetype i = 0; i < keys.size() && i < qsizetype(PortMaskRows); ++i) {
        QByteArray key = keys.at(i);
        // QString::fromUtf8() would carry NUL bytes into the edit, so the key is cut first: "ab"
        // followed by two NULs shows as "ab".
        const qsizetype nul = key.indexOf('\0');
        if (nul >= 0)
            key.truncate(nul);
        keyEdit(uint(i + 1))->setText(QString::fromUtf8(key));
    }
}

QList<QByteArray> SetPortKeysDlg::getPortKeys() const
{
    // Index i belongs to port i + 1, so ports without a row still take an entry: 24 ports give 24
    // keys, the last four empty.
    QList<QByteArray> keys;
    for (quint32 port = 1; port <= m_portCount; ++port)
        keys.append(port <= PortMaskRows ? limitPortKey(keyEdit(port)->text()) : QByteArray());
    return keys;
}

void SetPortKeysDlg::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
}
