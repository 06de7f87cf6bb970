/*
 * Edits the Auto-Disconnect switch, timeout and prolongation of each port of one server. The
 * constructor sets up the fixed rows of the form, hides those beyond the port count and connects
 * the timeout boxes. getValues then fills the rows from the system-scope settings, and setValues
 * writes them back after the dialog is accepted. Switches and prolongations are stored as one bit
 * mask each, timeouts as one key per port. While the dialog is open, each timeout change decides
 * whether that row's prolongation box is enabled.
 */
#include "setautodisconnectdlg.h"

#include "autoconnectsettings.h"
#include "autodisconnectsettings.h"
#include "portmasks.h"

#include "ui_setautodisconnectdlg.h"

#include <core/local/qsettingsex.h>
#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>

#include <algorithm>

// Deletes the spacers directly in this layout; nested layouts aren't entered. The layout must not
// be null.
void removeSpacerItems(QLayout *layout)
{
    int index = 0;
    while (index < layout->count()) {
        QLayoutItem *item = layout->itemAt(index);
        if (item->spacerItem()) {
            // takeAt hands over ownership, hence the delete. Later items move down by one, so the
            // index stays: of spacers at 1 and 2, the second is found at 1 in the next round.
            delete layout->takeAt(index);
            continue;
        }
        ++index;
    }
}

SetAutoDisconnectDlg::SetAutoDisconnectDlg(uint portCount, const QHostAddress &server, QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::SetAutoDisconnectDlg)
    , m_portCount(int(portCount))
    , m_server(server)
    , m_popupSeconds(0)
{
    m_ui->setupUi(this);
    m_ui->descriptionLabel->setText(QObject::tr(
        "The connection to a port on the respective RYX server will be automatically disconnected after the time defined."));
    m_ui->descriptionLabel->setStyleSheet(QStringLiteral("border: native;"));
    for (QLabel *label : {m_ui->timeoutLabel_1, m_ui->timeoutLabel_2})
        label->setText(QObject::tr("Disconnect after"));
    for (QLabel *label : {m_ui->prolongLabel_1, m_ui->prolongLabel_2})
        label->setText(QObject::tr("Prolongation"));
    for (unsigned port = 1; port <= PortMaskRows; ++port) {
        portBox(port)->setText(QObject::tr("USB port") + QLatin1Char(' ') + QString::number(port));
        rowWidget<QLabel>("minLabel_", port)->setText(QObject::tr("min"));
        QSpinBox *minutes = timeoutBox(port);
        minutes->setMinimum(int(MinDisconnectMinutes));
        minutes->setMaximum(int(MaxDisconnectMinutes));
        minutes->setSingleStep(1);
        // Steps grow with the value: at 250 minutes one click changes it by 10.
        minutes->setStepType(QAbstractSpinBox::AdaptiveDecimalStepType);
    }
    // With 4 ports, rows 5 to 20 are hidden. The second condition matters for the largest unsigned
    // count, where the sum wraps to 0 and the loop would otherwise start at a row that doesn't
    // exist.
    for (unsigned port = portCount + 1; port <= PortMaskRows && portCount < PortMaskRows; ++port) {
        portBox(port)->hide();
        timeoutBox(port)->hide();
        rowWidget<QLabel>("minLabel_", port)->hide();
        prolongationBox(port)->hide();
        // Hidden widgets take up no room in a layout but spacers do, so they have to be removed
        // for the row to collapse.
        removeSpacerItems(findChild<QLayout *>(QStringLiteral("horizontalLayout_%1").arg(port)));
    }
    m_ui->okButton->setText(QObject::tr("OK"));
    m_ui->cancelButton->setText(QObject::tr("Cancel"));
    if (m_portCount <= 10) {
        // The right column's spacers (row 3, columns 5 and 9).
        for (int column : {9, 5}) {
            QLayoutItem *item = m_ui->gridLayout->itemAtPosition(3, column);
            // The position may hold nothing or something other than a spacer. removeItem only
            // detaches, so the item is deleted here.
            if (item && item->spacerItem()) {
                m_ui->gridLayout->removeItem(item);
                delete item;
            }
        }
        m_ui->timeoutLabel_2->hide();
        m_ui->prolongLabel_2->hide();
    }
    // Connected after the ranges are set, because setting a minimum can change a value and would
    // call the slot while m_popupSeconds is still 0.
    for (unsigned port = 1; port <= PortMaskRows; ++port)
        connect(timeoutBox(port), &QSpinBox::valueChanged, this, &SetAutoDisconnectDlg::timeoutHasChanged);
    m_popupSeconds = readDisconnectPopupTimeout();
}

SetAutoDisconnectDlg::~SetAutoDisconnectDlg()
{
    delete m_ui;
}

// Finds a row's widget by object name and type, so "timeoutSB_" with 3 gives the spin box
// "timeoutSB_3". The names in the form have to match these prefixes. Null for a port outside 1 to
// PortMaskRows.
template <class T>
T *SetAutoDisconnectDlg::rowWidget(const char *prefix, unsigned port) const
{
    if (port < 1 || port > PortMaskRows)
        return nullptr;
    return findChild<T *>(QLatin1String(prefix) + QString::number(port));
}

QCheckBox *SetAutoDisconnectDlg::portBox(unsigned port) const
{
    return rowWidget<QCheckBox>("portCB_", port);
}

QSpinBox *SetAutoDisconnectDlg::timeoutBox(unsigned port) const
{
    return rowWidget<QSpinBox>("timeoutSB_", port);
}

QCheckBox *SetAutoDisconnectDlg::prolongationBox(unsigned port) const
{
    return rowWidget<QCheckBox>("prolongCB_", port);
}

void SetAutoDisconnectDlg::getValues()
{
    if (m_server.isNull())
        return;
    // This constructor uses the native format, so it reads the same place that setValues writes
    // to.
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(m_server));
    const unsigned mask = readSetting(settings, SettingsDefaults::autoDisconnect);
    const unsigned prolongation = readSetting(settings, SettingsDefaults::autoDisconnectProlongation);
    const unsigned rows = std::min(unsigned(std::max(m_portCount, 0)), PortMaskRows);
    for (unsigned port = 1; port <= rows; ++port) {
        // Clamped while still unsigned; a very large stored number could turn negative in the
        // conversion to int below.
        const unsigned minutes =
            clampDisconnectMinutes(readSetting(settings, SettingsDefaults::autoDisconnectTimeout, int(port)));
        portBox(port)->setChecked((mask & portBit(port)) != 0);
        prolongationBox(port)->setChecked((prolongation & portBit(port)) != 0);
        // When this changes the box's value it also runs timeoutHasChanged, which sets the enabled
        // state of the prolongation box.
        timeoutBox(port)->setValue(int(minutes));
    }
}

bool SetAutoDisconnectDlg::setValues()
{
    if (m_server.isNull())
        return true;
    QSettingsEx settings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::slots));
    settings.beginGroup(serverGroupName(m_server));
    // The full port count is kept beside the row count, because the mask merge below needs to know
    // about ports that have no row.
    const unsigned portCount = unsigned(std::max(m_portCount, 0));
    const unsigned rows = std::min(portCount, PortMaskRows);
    // Both masks start empty, so an unticked row ends as a cleared bit.
    unsigned mask = 0;
    unsigned prolongation = 0;
    for (unsigned port = 1; port <= rows; ++port) {
        mask = withPortBit(mask, port, portBox(port)->isChecked());
        prolongation = withPortBit(prolongation, port, prolongationBox(port)->isChecked());
        const int minutes = timeoutBox(port)->value();
        const QString key = SettingsKeys::perPort(SettingsKeys::autoDisconnectTimeout, int(port));
        // A timeout equal to the default isn't stored. Removing the key also clears an older,
        // different value, and getValues then falls back to the default.
        if (unsigned(minutes) == SettingsDefaults::autoDisconnectTimeout.defaultValue)
            settings.remove(key);
        else
            settings.setValue(key, minutes);
    }
    // The stored masks have to be read before the writes below replace them, as they supply the
    // bits of ports without a row.
    mask = serverDialogMask(readSetting(settings, SettingsDefaults::autoDisconnect), mask, portCount);
    prolongation = serverDialogMask(readSetting(settings, SettingsDefaults::autoDisconnectProlongation),
                                    prolongation, portCount);
    settings.setValue(QLatin1String(SettingsKeys::autoDisconnect), QVariant(mask));
    settings.setValue(QLatin1String(SettingsKeys::autoDisconnectProlongation), QVariant(prolongation));
    settings.endGroup();
    settings.endGroup();
    // Asked once after the last write, so one answer stands for the timeouts and both masks
    // together.
    return settings.changesStored(StoreAnswerWaitMs);
}

bool SetAutoDisconnectDlg::isPortChecked(unsigned port) const
{
    // A port outside the rows gives a null box and counts as unchecked.
    const QCheckBox *box = portBox(port);
    return box && box->isChecked();
}

void SetAutoDisconnectDlg::setPortEnabled(unsigned port, bool enabled)
{
    // Outside this range the lookups below return null.
    if (port < 1 || port > PortMaskRows)
        return;
    portBox(port)->setEnabled(enabled);
    timeoutBox(port)->setEnabled(enabled);
    prolongationBox(port)->setEnabled(enabled);
}

void SetAutoDisconnectDlg::timeoutHasChanged(int i)
{
    // One slot serves the timeout boxes of all rows, and the sender tells which row changed. A
    // direct call has no sender and does nothing.
    const QObject *source = sender();
    if (!source)
        return;
    for (unsigned port = 1; port <= PortMaskRows; ++port) {
        if (timeoutBox(port) == source) {
            // The new value is in minutes, the popup time in seconds. Only the enabled state
            // changes here; the tick is left alone.
            prolongationBox(port)->setEnabled(isProlongationAllowed(m_popupSeconds, i));
            return;
        }
    }
}
