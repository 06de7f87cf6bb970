/*
 * Sets up the form for one port's disconnect time: texts, the allowed range of minutes, and a link
 * that enables the prolongation box only for times that permit it. Initial values and the result
 * are left to the opener.
 */
#include "portautodiscondlg.h"

#include "autodisconnectsettings.h"

#include "ui_portautodiscondlg.h"

#include <QPushButton>

PortAutoDisconDlg::PortAutoDisconDlg(uint port, QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::PortAutoDisconDlg)
{
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QObject::tr("Auto-Disconnect"));
    m_ui->descriptionLabel->setText(QObject::tr(
        "The connection to a port on the respective RYX server will be automatically disconnected after the time defined."));
    m_ui->timeoutLabel->setText(QObject::tr("Disconnect after"));
    m_ui->prolongLabel->setText(QObject::tr("Prolongation"));
    m_ui->portCB->setText(QObject::tr("USB port") + QLatin1Char(' ') + QString::number(port));
    m_ui->minLabel->setText(QObject::tr("min"));
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setText(QObject::tr("OK"));
    m_ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(QObject::tr("Cancel"));
    m_ui->timeoutSB->setMinimum(int(MinDisconnectMinutes));
    m_ui->timeoutSB->setMaximum(int(MaxDisconnectMinutes));
    m_ui->timeoutSB->setSingleStep(1);
    // The step grows with the value: 50 minutes change by 1, 250 by 10.
    m_ui->timeoutSB->setStepType(QAbstractSpinBox::AdaptiveDecimalStepType);
    // Read once and captured by value, so a change of the popup time while the dialog is open does
    // not count.
    const int popupSeconds = readDisconnectPopupTimeout();
    // Connected after the range is set, so a value clamped to the new limits does not run the
    // handler.
    connect(m_ui->timeoutSB, &QSpinBox::valueChanged, this, [this, popupSeconds](int minutes) {
        m_ui->prolongCB->setEnabled(isProlongationAllowed(popupSeconds, minutes));
    });
}

PortAutoDisconDlg::~PortAutoDisconDlg()
{
    delete m_ui;
}
