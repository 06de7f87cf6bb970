#include "hotkeyentry.h"

namespace {

bool isKnownKey(const QKeySequence &sequence)
{
    return !sequence.isEmpty() && sequence[0].key() != Qt::Key_unknown && sequence[0].key() != 0;
}

} // namespace

QKeySequence hotkeyShortcutFromSetting(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QKeySequence) {
        const QKeySequence sequence = value.value<QKeySequence>();
        return isKnownKey(sequence) ? sequence : QKeySequence();
    }
    const QString text = value.toString();
    if (text.isEmpty())
        return QKeySequence();
    for (QKeySequence::SequenceFormat format : {QKeySequence::PortableText, QKeySequence::NativeText}) {
        const QKeySequence sequence = QKeySequence::fromString(text, format);
        if (isKnownKey(sequence))
            return sequence;
    }
    return QKeySequence();
}
