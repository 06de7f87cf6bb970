/*
 * Reads and writes the hotkeys array through QSettings. Both directions open the same user-scope
 * store with hotkeyFormat, so what storeHotkeyEntries writes is what loadHotkeyEntries finds.
 * Shortcuts are checked on reading, and one that fails becomes an empty sequence while its entry
 * stays in the list.
 */
#include "hotkeyentry.h"

#include "storagerule.h"

#include <core/util/settingskeys.h>

#include <QCoreApplication>
#include <QSettings>

namespace {

namespace K = SettingsKeys;

// The empty test must come first, as sequence[0] needs at least one key. Only the first
// combination of a sequence is looked at.
bool isKnownKey(const QKeySequence &sequence)
{
    return !sequence.isEmpty() && sequence[0].key() != Qt::Key_unknown && sequence[0].key() != 0;
}

// settingsScopeAndFormat sets both values, but only the format is used: the scope is dropped
// because hotkeys stay with the user.
QSettings::Format hotkeyFormat()
{
    QSettings::Scope scope = QSettings::UserScope;
    QSettings::Format format = QSettings::NativeFormat;
    settingsScopeAndFormat(scope, format);
    return format;
}

QString key(const char *name)
{
    return QLatin1String(name);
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
    // Portable text such as "Ctrl+Alt+A" reads the same in every language; the native form catches
    // texts written in the language now in use.
    for (QKeySequence::SequenceFormat format : {QKeySequence::PortableText, QKeySequence::NativeText}) {
        const QKeySequence sequence = QKeySequence::fromString(text, format);
        if (isKnownKey(sequence))
            return sequence;
    }
    return QKeySequence();
}

QList<HOTKEY_ENTRY> loadHotkeyEntries()
{
    QSettings settings(hotkeyFormat(), QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    QList<HOTKEY_ENTRY> entries;
    // A missing array counts 0 entries and gives an empty list.
    const int count = settings.beginReadArray(key(K::hotkeys));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        HOTKEY_ENTRY entry;
        entry.shortcut = hotkeyShortcutFromSetting(settings.value(key(K::shortcut)));
        // A missing action reads as 0, which differs from HotkeyToggleAction, so a press of that
        // entry is ignored.
        entry.action = quint8(settings.value(key(K::action), 0u).toUInt());
        entry.host = settings.value(key(K::host)).toString();
        entry.slot = quint8(settings.value(key(K::slot), 0u).toUInt());
        entries.append(entry);
    }
    settings.endArray();
    return entries;
}

void storeHotkeyEntries(const QList<HOTKEY_ENTRY> &entries)
{
    QSettings settings(hotkeyFormat(), QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    // Removes the old array first, or a shorter list would leave the old entries at the higher
    // indexes.
    settings.remove(key(K::hotkeys));
    settings.beginWriteArray(key(K::hotkeys));
    int index = 0;
    for (const HOTKEY_ENTRY &entry : entries) {
        if (entry.shortcut.isEmpty())
            continue;
        // Counts written entries only: of three entries with the second one empty, the first goes
        // to index 0 and the third to index 1.
        settings.setArrayIndex(index++);
        settings.setValue(key(K::host), entry.host);
        settings.setValue(key(K::slot), int(entry.slot));
        settings.setValue(key(K::action), int(entry.action));
        // Portable text reads back the same under any language.
        settings.setValue(key(K::shortcut), entry.shortcut.toString(QKeySequence::PortableText));
    }
    settings.endArray();
}
