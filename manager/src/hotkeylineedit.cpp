/*
 * Turns key presses into a captured sequence and shows its text in the field. Each press sets the
 * capture and the complete flag before setText, because textChanged fires inside setText and its
 * listeners read both. A release then drops a capture that never became complete.
 */
#include "hotkeylineedit.h"

#include <QKeyEvent>

namespace {

// Ctrl+A and plain A both become Ctrl+Alt+A, and Shift+A becomes Ctrl+Shift+A. Other mixes, such
// as Alt+Shift, stay as pressed.
Qt::KeyboardModifiers fixedModifiers(Qt::KeyboardModifiers pressed)
{
    if (pressed == Qt::NoModifier || pressed == Qt::ControlModifier || pressed == Qt::AltModifier)
        return Qt::ControlModifier | Qt::AltModifier;
    if (pressed == Qt::ShiftModifier)
        return Qt::ControlModifier | Qt::ShiftModifier;
    return pressed;
}

} // namespace

HotkeyLineEdit::HotkeyLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

void HotkeyLineEdit::setCapture(const QKeySequence &sequence)
{
    m_captured = sequence;
    m_complete = !sequence.isEmpty();
    setText(sequence.toString(QKeySequence::NativeText));
}

void HotkeyLineEdit::keyPressEvent(QKeyEvent *event)
{
    m_complete = false;
    const int key = event->key();
    const Qt::KeyboardModifiers pressed = event->modifiers();
    if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_CapsLock || key == Qt::Key_NumLock) {
        event->ignore();
        return;
    }
    QString text;
    // Function keys keep exactly the modifiers pressed, so F5 alone is a whole shortcut.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        m_captured = QKeySequence(QKeyCombination(pressed, Qt::Key(key)));
        text = m_captured.toString(QKeySequence::NativeText);
        m_complete = true;
    } else {
        const Qt::KeyboardModifiers modifiers = fixedModifiers(pressed);
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
            m_captured = QKeySequence();
        } else if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt) {
            // The capture is not empty but stays incomplete, which lets a listener tell held
            // modifiers from a cleared field.
            m_captured = QKeySequence(QKeyCombination(modifiers, Qt::Key(key)));
            // Only the modifier names: "Ctrl+Alt+" less the key.
            text = QKeySequence(QKeyCombination(modifiers, Qt::Key(0))).toString(QKeySequence::NativeText);
        } else {
            m_captured = QKeySequence(QKeyCombination(modifiers, Qt::Key(key)));
            text = m_captured.toString(QKeySequence::NativeText);
            m_complete = true;
        }
    }
    setText(text);
}

void HotkeyLineEdit::keyReleaseEvent(QKeyEvent *event)
{
    Q_UNUSED(event);
    // After Ctrl+Alt+A the keys can be let go in any order and the capture stays; with only Ctrl
    // pressed, the release clears the field.
    if (m_complete)
        return;
    m_captured = QKeySequence();
    setText(QString());
}
