/*
 * Runs the dialogs that edit Auto-Connect, Auto-Disconnect and port key settings of a port or a
 * server. The flows share one course: read the stored values, fill a modal dialog, and on OK write
 * the dialog's values and turn the store's bool into an outcome; leaving the dialog otherwise
 * writes nothing and returns Cancelled. For port keys the kind selects the scope and the storage
 * rule the format, and reading and writing must use the same pair.
 */
#include "portsettingsflows.h"

#include "autoconnectsettings.h"
#include "autodisconnectsettings.h"
#include "devautocondlg.h"
#include "permissions.h"
#include "portautocondlg.h"
#include "portautodiscondlg.h"
#include "portkeys.h"
#include "portkeyvalidator.h"
#include "portmasks.h"
#include "serverfingerprints.h"
#include "setautoconnectdlg.h"
#include "setautodisconnectdlg.h"
#include "setportkeysdlg.h"
#include "storagerule.h"

#include "ui_portautocondlg.h"
#include "ui_portautodiscondlg.h"
#include "ui_setportkeydlg.h"

#include <core/records/addressutils.h>
#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

namespace {

PortEditOutcome outcomeOf(bool stored)
{
    return stored ? PortEditOutcome::Stored : PortEditOutcome::NotStored;
}

QSettings::Scope portKeyScope(PortKeyKind kind)
{
    return kind == PortKeyKind::AutoConnect ? QSettings::SystemScope : QSettings::UserScope;
}

// The format half of the storage rule; the variant decides the scope.
QSettings::Format portKeyFormat()
{
    // The call needs both variables, but the scope it gives is dropped.
    QSettings::Scope scope = QSettings::SystemScope;
    QSettings::Format format = QSettings::NativeFormat;
    settingsScopeAndFormat(scope, format);
    return format;
}

bool mayEditPortKeys(PortKeyKind kind)
{
    // The permission is asked for the Auto-Connect keys alone; a user's own keys need none.
    return kind == PortKeyKind::User || hasPermission(PermissionKind::AutoConnectPortKeys);
}

// A user's own list names the server as the global list does.
void copyServerHostname(const QHostAddress &server, QSettings::Format format)
{
    QSettings system(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    system.beginGroup(QLatin1String(SettingsKeys::slots));
    system.beginGroup(serverGroupName(server));
    // Without a global name this is an empty string, which is passed on all the same.
    const QString hostName = system.value(QLatin1String(SettingsKeys::hostname)).toString();
    storeServerHostname(hostName, serverGroupName(server), format, QSettings::UserScope);
}

} // namespace

PortEditOutcome editPortAutoConnect(QWidget *parent, const QHostAddress &server, unsigned port)
{
    // The mask read here is the base for the one written after OK, where just this port's bit
    // changes: 0x5 with port 2 ticked becomes 0x7, and unticking port 1 instead gives 0x4.
    const unsigned mask = readAutoConnectMask(server);
    PortAutoConDlg dialog(port, parent);
    dialog.ui()->portAutoConCB->setChecked((mask & portBit(port)) != 0);
    // The width is kept and only the height is fitted to the contents.
    dialog.resize(dialog.width(), dialog.sizeHint().height());
    if (dialog.exec() != QDialog::Accepted)
        return PortEditOutcome::Cancelled;
    // Written even when unchanged, so the service hears the mask again.
    return outcomeOf(storeAutoConnectMask(server, withPortBit(mask, port, dialog.ui()->portAutoConCB->isChecked())));
}

PortEditOutcome editServerAutoConnect(QWidget *parent, const QHostAddress &server, unsigned portCount)
{
    SetAutoConnectDlg dialog(portCount, server, parent);
    dialog.setWindowTitle(QObject::tr("Auto-Connect"));
    dialog.getValues();
    dialog.resize(dialog.sizeHint());
    if (dialog.exec() != QDialog::Accepted)
        return PortEditOutcome::Cancelled;
    // setValues both collects the dialog's values and stores them, so its result is the outcome.
    return outcomeOf(dialog.setValues());
}

PortEditOutcome editServerAutoDisconnect(QWidget *parent, const QHostAddress &server, unsigned portCount,
                                         const QList<unsigned> &portsInUse)
{
    SetAutoDisconnectDlg dialog(portCount, server, parent);
    dialog.setWindowTitle(QObject::tr("Auto-Disconnect"));
    dialog.getValues();
    // A port in use that has Auto-Disconnect off is greyed out, so it cannot be switched on now,
    // while one that has it on can still be switched off. The check needs the values getValues has
    // just loaded.
    for (unsigned port : portsInUse) {
        if (!dialog.isPortChecked(port))
            dialog.setPortEnabled(port, false);
    }
    dialog.resize(dialog.sizeHint());
    dialog.setMinimumSize(dialog.sizeHint());
    if (dialog.exec() != QDialog::Accepted)
        return PortEditOutcome::Cancelled;
    return outcomeOf(dialog.setValues());
}

PortEditOutcome editPortAutoDisconnect(QWidget *parent, const QHostAddress &server, unsigned port)
{
    PortAutoDisconDlg dialog(port, parent);
    Ui::PortAutoDisconDlg *form = dialog.ui();
    // With a null address nothing is read, and the form keeps the values it was built with.
    if (!server.isNull()) {
        const PortAutoDisconnect stored = readPortAutoDisconnect(server, port);
        form->portCB->setChecked(stored.enabled);
        form->prolongCB->setChecked(stored.prolongation);
        form->timeoutSB->setValue(int(stored.minutes));
    }
    dialog.resize(dialog.width(), dialog.sizeHint().height());
    if (dialog.exec() != QDialog::Accepted)
        return PortEditOutcome::Cancelled;
    PortAutoDisconnect values;
    values.enabled = form->portCB->isChecked();
    values.prolongation = form->prolongCB->isChecked();
    values.minutes = unsigned(form->timeoutSB->value());
    return outcomeOf(storePortAutoDisconnect(server, port, values));
}

PortEditOutcome editPortKeys(QWidget *parent, const QHostAddress &server, unsigned portCount, PortKeyKind kind)
{
    // A refused permission opens no dialog and looks to the caller just like a cancelled one.
    if (!mayEditPortKeys(kind))
        return PortEditOutcome::Cancelled;
    const QSettings::Scope scope = portKeyScope(kind);
    const QSettings::Format format = portKeyFormat();
    SetPortKeysDlg dialog(portCount, server, parent);
    if (kind == PortKeyKind::User) {
        dialog.setWindowTitle(QObject::tr("Port keys (user)"));
        // The label is found by its object name at run time, so a rename in the dialog must be
        // repeated here and in the other branch.
        dialog.findChild<QLabel *>(QStringLiteral("m_description"))
            ->setText(QObject::tr("USB ports may be access protected. Enter the user port key to unlock.\n"
                                  "Note: If port keys are used together with Auto-Connect, enter them at "
                                  "'RYX server' - 'Port key (Auto-Connect)'."));
    } else {
        dialog.setWindowTitle(QObject::tr("Port keys (Auto-Connect)"));
        dialog.findChild<QLabel *>(QStringLiteral("m_description"))
            ->setText(QObject::tr("If you are using Auto-Connect and USB port keys together, you must enter the "
                                  "USB port key for Auto-Connect to work.\n"
                                  "Note: For regular port key usage, go to 'RYX server' - 'Port key (user)'."));
    }
    // No fallback here: otherwise a user's empty entry would show the system scope's Auto-Connect
    // key, and OK would save it into the user's own list.
    dialog.setPortKeys(loadPortKeys(server, scope, format, false));
    dialog.resize(dialog.sizeHint());
    if (dialog.exec() != QDialog::Accepted)
        return PortEditOutcome::Cancelled;
    const QList<QByteArray> keys = dialog.getPortKeys();
    // With no ports there is nothing to write; the host name and the refresh still follow.
    const bool stored = keys.isEmpty() || storePortKeys(keys, server, format, scope);
    // The host name is copied even if the keys were not stored; the outcome speaks for the keys
    // alone.
    if (kind == PortKeyKind::User)
        copyServerHostname(server, format);
    return outcomeOf(stored);
}

PortEditOutcome editPortKey(QWidget *parent, const QHostAddress &server, unsigned port, PortKeyKind kind)
{
    if (!mayEditPortKeys(kind))
        return PortEditOutcome::Cancelled;
    const QSettings::Scope scope = portKeyScope(kind);
    const QSettings::Format format = portKeyFormat();
    QDialog dialog(parent);
    dialog.setModal(true);
    dialog.setWindowFlags(dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    Ui::SetPortKeyDlg form;
    form.setupUi(&dialog);
    // The line edit owns the validator, and both are deleted with the dialog at the end of the
    // function.
    form.lineEdit->setValidator(new PortKeyValidator(form.lineEdit));
    dialog.setWindowTitle(kind == PortKeyKind::User ? QObject::tr("Port key (user)")
                                                    : QObject::tr("Port key (Auto-Connect)"));
    form.label->setText(QObject::tr("USB port") + QLatin1Char(' ') + QString::number(port));
    form.buttonBox->button(QDialogButtonBox::Ok)->setText(QObject::tr("OK"));
    form.buttonBox->button(QDialogButtonBox::Cancel)->setText(QObject::tr("Cancel"));
    // Read from this one scope, so an empty field means no usable key there, even if the other
    // scope has one.
    form.lineEdit->setText(QString::fromUtf8(readPortKey(server, int(port), scope, format)));
    if (dialog.exec() != QDialog::Accepted)
        return PortEditOutcome::Cancelled;
    // The validator checks the length but does not look for a NUL; limitPortKey cuts there. A
    // cleared field is written as an empty key, which replaces the stored one.
    const bool stored = storePortKey(limitPortKey(form.lineEdit->text()), server, int(port), format, scope);
    if (kind == PortKeyKind::User)
        copyServerHostname(server, format);
    return outcomeOf(stored);
}

PortEditOutcome editAutoConnectDevices(QWidget *parent, const QList<DYNAMIC_ACTIVATE_ENTRY> &portDevices)
{
    DevAutoConDlg dialog(portDevices, parent);
    // The dialog works on this member: it is set before selectConfiguredDevice, and after OK the
    // same list, as the dialog left it, is stored.
    dialog.autoConnectList = loadAutoConnectDevices();
    dialog.selectConfiguredDevice();
    dialog.resize(dialog.width(), dialog.sizeHint().height());
    if (dialog.exec() != QDialog::Accepted)
        return PortEditOutcome::Cancelled;
    return outcomeOf(storeAutoConnectDevices(dialog.autoConnectList));
}

// The flows above show no message of their own when storing fails; they return NotStored, and it
// is for the caller to show this box.
void warnChangeNotStored(QWidget *parent)
{
    QMessageBox::warning(parent, QCoreApplication::applicationName(),
                         QObject::tr("The change could not be saved for all users. The RYX service is not "
                                     "reachable or refused the change."));
}
