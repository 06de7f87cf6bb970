/*
 * Puts the port settings dialog into its neutral state: texts set, boxes unchecked, and the groups
 * other than the messages hidden. The opener decides which groups a port needs, shows them and
 * loads the values afterwards; nothing here reads or stores a setting.
 */
#include "cdevprefdlg.h"

#include "ceditfilewidget.h"
#include "managerseams.h"

CDevPrefDlg::CDevPrefDlg(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setupUi(this);
    // The texts are translated under the context QObject, although the class has one of its own: a
    // plain tr() would look them up there and miss the existing translations.
    setWindowTitle(QObject::tr("Port Settings"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    m_messageGroupBox->setTitle(QObject::tr("Messages"));
    // Without a system tray no tray message can appear; the group is then greyed out rather than
    // hidden.
    m_messageGroupBox->setEnabled(ManagerSeams::isSystemTrayAvailable());
    m_messageDescriptionLabel->setText(QObject::tr("Display a message in the following case") + QLatin1Char(':'));
    m_becomesAvailableCheckBox->setText(
        QObject::tr("The device connected to this port is available again after having been occupied."));
    m_becomesAvailableCheckBox->setChecked(false);

    m_autoModeGroupBox->setTitle(QObject::tr("Automatic device connection"));
    m_connectOnDemandCheckBox->setText(QObject::tr("Print-On-Demand"));
    m_connectOnDemandCheckBox->setChecked(false);
    m_connectOnDemandDescriptionLabel->setText(
        QObject::tr("Activates the port automatically for printing purposes and deactivates it afterwards."));
    m_connectOnDemandDescription->setText(
        QObject::tr("Note") + QStringLiteral(": ")
        + QObject::tr("In order to use this feature, the printer or MFP must be set up on this computer (driver "
             "installation). For this purpose you must establish a manual connection to the device."));
    // Hidden apart from its group: showing the group box later does not bring the frame back, it
    // needs its own show().
    m_connectOnDemandFrame->hide();
    m_autoModeGroupBox->hide();

    m_startApplicationGroupBox->setTitle(QObject::tr("Automatic application start"));
    m_startAppCheckBox->setText(QObject::tr("Starts the selected application after the device activation."));
    m_startAppCheckBox->setChecked(false);
    m_startAppDescriptionLabel->hide();
    // The limit also cuts a longer path set by the program, not just typed text.
    m_startAppEditWidget->m_lineEdit->setMaxLength(4096);
    m_startAppEditWidget->m_lineEdit->setToolTip(QObject::tr("Choose an application"));
    m_startAppEditWidget->m_browseButton->setToolTip(QObject::tr("Choose an application"));
    m_startAppDelaySpinBox->setMinimum(0);
    m_startAppDelaySpinBox->setValue(0);
    m_startAppDelaySpinBox->setMaximum(99);
    m_startAppDelayLabel->setText(QObject::tr("Delay [seconds]"));
    m_startApplicationGroupBox->hide();

    m_pluginModeGroupBox->setTitle(QObject::tr("Plugin Mode"));
    // No check box in the title, so the group cannot be switched off as a whole; the choice lies
    // in the two buttons, and neither is preselected.
    m_pluginModeGroupBox->setCheckable(false);
    m_pluginModeDescriptionLabel->setText(
        QObject::tr("If a MFP is primarily used for printing, all other functions (scanning etc.) can be deactivated to "
           "avoid undesired effects by the hardware recognition."));
    m_printerOnlyButton->setText(QObject::tr("Printer only"));
    m_printerOnlyButton->setToolTip(QObject::tr("Only use the print function"));
    m_printerOnlyButton->setChecked(false);
    m_allFunctionsButton->setText(QObject::tr("All functions"));
    m_allFunctionsButton->setChecked(false);
    m_pluginModeGroupBox->hide();

    m_okButton->setText(QObject::tr("OK"));
    m_okButton->setFocus(Qt::OtherFocusReason);
    m_cancelButton->setText(QObject::tr("Cancel"));
}

// The generated Ui class is a base here, not a pointer member, so there is nothing to delete; the
// widgets go with the dialog as its children.
CDevPrefDlg::~CDevPrefDlg() = default;
