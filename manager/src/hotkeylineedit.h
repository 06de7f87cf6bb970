#pragma once

// A line edit that captures a key combination instead of text: a bare key,
// or one with Ctrl or Alt alone, becomes Ctrl+Alt+key, Shift alone becomes
// Ctrl+Shift, so a hotkey never steals a plain key from other programs.
// Escape and Return go on to the dialog; Backspace and Delete clear.
//   connect(edit, &QLineEdit::textChanged, dialog, [=] { ok->setEnabled(edit->isComplete()); });

#include <QKeySequence>
#include <QLineEdit>

class HotkeyLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit HotkeyLineEdit(QWidget *parent = nullptr);

    // The captured combination; empty after Backspace, Delete or a release
    // before a whole combination.
    QKeySequence capturedSequence() const { return m_captured; }
    // The capture is a whole shortcut, not only modifiers held down.
    bool isComplete() const { return m_complete; }
    // Takes a stored shortcut as a whole capture and shows it.
    void setCapture(const QKeySequence &sequence);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    bool m_complete = false;
    QKeySequence m_captured;
};
