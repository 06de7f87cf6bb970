#include "ryxglobalshortcut.h"

#include "globalshortcutgrabs.h"

RyxGlobalShortcut::RyxGlobalShortcut(const QKeySequence &shortcut, QObject *parent)
    : QObject(parent)
    , m_shortcut(shortcut)
{
    if (GlobalShortcutGrabs *grabs = GlobalShortcutGrabs::instance())
        grabs->add(this);
}

RyxGlobalShortcut::~RyxGlobalShortcut()
{
    // existing(), not instance(): a shortcut that goes with its application
    // must not bring up a new set of grabs.
    if (GlobalShortcutGrabs *grabs = GlobalShortcutGrabs::existing())
        grabs->remove(this);
}

bool RyxGlobalShortcut::isRegistered() const
{
    const GlobalShortcutGrabs *grabs = GlobalShortcutGrabs::existing();
    return grabs && grabs->isRegistered(this);
}

void RyxGlobalShortcut::setSuspended(bool suspended)
{
    GlobalShortcutGrabs::setSuspended(suspended);
}

bool RyxGlobalShortcut::isSuspended()
{
    return GlobalShortcutGrabs::isSuspended();
}
