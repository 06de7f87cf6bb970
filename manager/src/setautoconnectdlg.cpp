/*
 * Shows one check box for each port of a server and moves their states to and from the stored
 * Auto-Connect mask. The constructor only prepares the rows; getValues has to run before the
 * dialog is shown, or setValues would store unticked boxes over the saved bits.
 */
#include "setautoconnectdlg.h"

#include "autoconnectsettings.h"
#include "portmasks.h"

#include "ui_setautoconnectdlg.h"

#include <QCheckBox>

#include <algorithm>

SetAutoConnectDlg::SetAutoConnectDlg(uint portCount, const QHostAddress &server, QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::SetAutoConnectDlg)
    , m_portCount(int(portCount))
    , m_server(server)
{
    m_ui->setupUi(this);
    m_ui->m_description->setText(
        QObject::tr("USB devices are automatically activated when they are connected to this USB port."));
    m_ui->m_description->setStyleSheet(QStringLiteral("border: native;"));
    // The form has a fixed set of boxes, so surplus ones are hidden. Each number up to
    // PortMaskRows needs its box in the form, as the pointer is used unchecked.
    for (uint port = 1; port <= PortMaskRows; ++port) {
        QCheckBox *box = portBox(port);
        box->setText(QObject::tr("USB port") + QLatin1Char(' ') + QString::number(port));
        box->setVisible(port <= portCount);
    }
    m_ui->m_okButton->setText(QObject::tr("OK"));
    m_ui->m_cancelButton->setText(QObject::tr("Cancel"));
    if (m_portCount <= 10) {
        // removeItem doesn't delete the spacer, and deleting it first would leave the layout with
        // a dangling pointer.
        m_ui->gridLayout->removeItem(m_ui->columnSpacer);
        delete m_ui->columnSpacer;
        m_ui->columnSpacer = nullptr;
    }
}

SetAutoConnectDlg::~SetAutoConnectDlg()
{
    delete m_ui;
}

QCheckBox *SetAutoConnectDlg::portBox(uint port) const
{
    return findChild<QCheckBox *>(QStringLiteral("m_checkBox_%1").arg(port));
}

void SetAutoConnectDlg::getValues()
{
    if (m_server.isNull())
        return;
    const unsigned mask = readAutoConnectMask(m_server);
    // A count too large for int has become negative and is treated as 0; 24 ports give 20 rows.
    const uint rows = std::min(uint(std::max(m_portCount, 0)), PortMaskRows);
    for (uint port = 1; port <= rows; ++port)
        portBox(port)->setChecked((mask & portBit(port)) != 0);
}

bool SetAutoConnectDlg::setValues()
{
    if (m_server.isNull())
        return true;
    unsigned rowMask = 0;
    const uint rows = std::min(uint(std::max(m_portCount, 0)), PortMaskRows);
    for (uint port = 1; port <= rows; ++port)
        rowMask = withPortBit(rowMask, port, portBox(port)->isChecked());
    // The mask is read again at this point, so bits without a row come from the current store and
    // not from the time of getValues.
    const unsigned mask = serverDialogMask(readAutoConnectMask(m_server), rowMask, uint(std::max(m_portCount, 0)));
    return storeAutoConnectMask(m_server, mask);
}
