#pragma once

// Captures the hotkey of one port. OK is off while the capture is only
// modifiers or another port already has the combination. While the dialog
// is shown every global grab of the process is lifted, so that a
// combination this program holds reaches the field.
//   HotkeysDlg dialog(allHotkeys, window);
//   dialog.setHotkey(entry);
//   if (dialog.exec() == QDialog::Accepted) entry = dialog.hotkey();

#include <manager/src/hotkeyentry.h>

#include <QDialog>
#include <QList>

namespace Ui {
class HotkeysDlg;
}

class HotkeysDlg : public QDialog
{
    Q_OBJECT

public:
    HotkeysDlg(const QList<HOTKEY_ENTRY> &all, QWidget *parent);
    ~HotkeysDlg() override;

    // The stored shortcut counts as captured: OK without a key press keeps it.
    void setHotkey(const HOTKEY_ENTRY &entry);
    // The entry with the captured shortcut; an empty one removes the hotkey.
    HOTKEY_ENTRY hotkey();

    Ui::HotkeysDlg *ui() const { return m_ui; }

public Q_SLOTS:
    void onShortcutChanged(QString text);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    Ui::HotkeysDlg *m_ui;
    QList<HOTKEY_ENTRY> m_all;
    HOTKEY_ENTRY m_entry;
    bool m_suspendedGrabs = false; // this dialog lifted them and restores them
};
