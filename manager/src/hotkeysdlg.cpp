/*
 * Lets the user capture a shortcut for one port and keeps the OK button in step with it. Each text
 * change runs onShortcutChanged, which reads the capture from the field rather than the text and
 * compares it with the other ports' hotkeys. Showing and hiding the dialog suspends and resumes
 * the global shortcuts.
 */
#include "hotkeysdlg.h"

#include "hotkeylineedit.h"

#include "ui_hotkeysdlg.h"

#include <platform/global-shortcut/ryxglobalshortcut.h>

HotkeysDlg::HotkeysDlg(const QList<HOTKEY_ENTRY> &all, QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::HotkeysDlg)
    , m_all(all)
{
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    m_ui->descriptionLabel->setText(QObject::tr("Set the keyboard shortcut to activate/deactivate the USB-Port."));
    m_ui->activateLabel->setText(QObject::tr("Keyboard shortcut"));
    m_ui->activateLE->selectAll();
    m_ui->activateLE->setFocus(Qt::OtherFocusReason);
    m_ui->okButton->setText(QObject::tr("OK"));
    m_ui->cancelButton->setText(QObject::tr("Cancel"));
    connect(m_ui->activateLE, &QLineEdit::textChanged, this, &HotkeysDlg::onShortcutChanged);
}

HotkeysDlg::~HotkeysDlg()
{
    // Covers a dialog destroyed without a hide event, which would otherwise leave the shortcuts
    // suspended for the whole process.
    if (m_suspendedGrabs)
        RyxGlobalShortcut::setSuspended(false);
    delete m_ui;
}

void HotkeysDlg::setHotkey(const HOTKEY_ENTRY &entry)
{
    // Must come before setCapture, whose text change already runs onShortcutChanged, and that
    // needs the host and slot to skip this port's own entry.
    m_entry = entry;
    m_ui->activateLE->setCapture(entry.shortcut);
    // setText emits nothing when the text stays the same (an empty entry).
    onShortcutChanged(m_ui->activateLE->text());
}

HOTKEY_ENTRY HotkeysDlg::hotkey()
{
    m_entry.shortcut = m_ui->activateLE->capturedSequence();
    return m_entry;
}

void HotkeysDlg::onShortcutChanged(QString text)
{
    Q_UNUSED(text);
    const QKeySequence captured = m_ui->activateLE->capturedSequence();
    // No shortcut is a valid choice: it removes the hotkey.
    if (captured.isEmpty()) {
        m_ui->okButton->setEnabled(true);
        return;
    }
    if (!m_ui->activateLE->isComplete()) {
        m_ui->okButton->setEnabled(false);
        return;
    }
    for (const HOTKEY_ENTRY &other : std::as_const(m_all)) {
        // The port's own stored entry is no conflict, so its present shortcut can be confirmed
        // again.
        if (other.shortcut.isEmpty() || (other.host == m_entry.host && other.slot == m_entry.slot))
            continue;
        if (other.shortcut == captured) {
            m_ui->okButton->setEnabled(false);
            return;
        }
    }
    m_ui->okButton->setEnabled(true);
}

void HotkeysDlg::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // If the shortcuts are already suspended, this dialog leaves them so and does not resume them
    // on hiding, as that belongs to whoever suspended them.
    if (!m_suspendedGrabs && !RyxGlobalShortcut::isSuspended()) {
        RyxGlobalShortcut::setSuspended(true);
        m_suspendedGrabs = true;
    }
}

void HotkeysDlg::hideEvent(QHideEvent *event)
{
    if (m_suspendedGrabs) {
        RyxGlobalShortcut::setSuspended(false);
        m_suspendedGrabs = false;
    }
    QDialog::hideEvent(event);
}
