#pragma once

// One hotkey of the user's hotkeys array: a system-wide key combination
// bound to one port of one server.

#include <QKeySequence>
#include <QList>
#include <QString>
#include <QVariant>
#include <QtGlobal>

// The only action the manager sets and acts on: activate a free port,
// deactivate one in use.
inline constexpr quint8 HotkeyToggleAction = 1;

struct HOTKEY_ENTRY
{
    QKeySequence shortcut; // empty: no hotkey
    quint8 action = 0;
    QString host; // the server's DNS name, or its address text without one
    quint8 slot = 0; // the port, from 1
};

// A stored shortcut: a sequence value as it is, a text as portable text
// first and native text second. A text whose key Qt does not know
// ("Strg+Alt+A" read under English) is no hotkey: the empty sequence.
QKeySequence hotkeyShortcutFromSetting(const QVariant &value);

// The user's hotkeys array in stored order, duplicates kept. It lies in the
// user scope, in the format of the storage rule, and never goes to the
// service.
QList<HOTKEY_ENTRY> loadHotkeyEntries();
// Replaces the array by the entries that have a shortcut, at indexes
// without gaps, each shortcut as portable text.
void storeHotkeyEntries(const QList<HOTKEY_ENTRY> &entries);
