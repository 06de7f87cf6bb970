/*
 * Fills the form's texts in code, with the port number in the switch's label; reading and storing
 * the switch is left to the opener.
 */
#include "portautocondlg.h"

#include "ui_portautocondlg.h"

#include <QPushButton>

PortAutoConDlg::PortAutoConDlg(uint port, QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::PortAutoConDlg)
{
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QObject::tr("Auto-Connect"));
    m_ui->descrLabel->setText(
        QObject::tr("USB devices are automatically activated when they are connected to this USB port."));
    m_ui->portAutoConCB->setText(QObject::tr("Auto-Connect (Port %1)").arg(port));
    // button() gives null for a button the form lacks, so the form must keep both Ok and Cancel.
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setText(QObject::tr("OK"));
    m_ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(QObject::tr("Cancel"));
}

PortAutoConDlg::~PortAutoConDlg()
{
    // Frees only the struct of pointers; the widgets are children of the dialog and go with it.
    delete m_ui;
}
