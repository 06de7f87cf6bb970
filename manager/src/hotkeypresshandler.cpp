/*
 * Runs one hotkey press from start to end: find the port row, query its device state, then
 * activate, refuse or deactivate. The m_running flag spans the whole run, since the commands may
 * let further presses in before they return.
 */
#include "hotkeypresshandler.h"

#include "cusbdevsrvitem.h"
#include "cusbdevsrvwidget.h"
#include "cusbhubitem.h"
#include "permissions.h"

#include <QHostAddress>

HotkeyPressHandler::HotkeyPressHandler(CUsbDevSrvWidget *tree, Commands commands)
    : m_tree(tree)
    , m_commands(std::move(commands))
{
}

CUsbHubItem *HotkeyPressHandler::findPort(const CUsbDevSrvWidget &tree, const HOTKEY_ENTRY &entry)
{
    QHostAddress address;
    // A host that does not parse as an address is looked up as a DNS name.
    CUsbDevSrvItem *server = address.setAddress(entry.host) ? tree.findServerItem(address)
                                                            : tree.findServerItemByDnsName(entry.host);
    if (!server || entry.action != HotkeyToggleAction)
        return nullptr;
    return server->hubItem(entry.slot);
}

HotkeyPressHandler::Outcome HotkeyPressHandler::press(const HOTKEY_ENTRY &entry)
{
    if (m_running || !m_tree)
        return Outcome::Ignored;
    CUsbHubItem *port = findPort(*m_tree, entry);
    if (!port)
        return Outcome::Ignored;
    m_running = true;
    // Clears the flag on every way out, early returns included; a flag left set would block all
    // later hotkeys.
    struct Done
    {
        bool &running;
        ~Done() { running = false; }
    } done{m_running};

    // Kept as values, because the port pointer may no longer be valid after the query.
    const QHostAddress server = port->serverAddress();
    const int number = port->portNumber();
    const int state = m_commands.firstDeviceState(port);
    // The state query waits for the service; the rows may be rebuilt meanwhile.
    port = m_tree->findHubItem(server, number);
    if (!port)
        return Outcome::Ignored;
    // States 6 and 7 mean available, and 7 also stands for no device; anything lower is released.
    if (state >= 6) {
        m_commands.activate(port);
        return Outcome::Activated;
    }
    // Only a release needs this permission; the activation above does not ask for it.
    if ((port->isAutoConnect() || port->hasAutoConnectDevice()) && !hasPermission(PermissionKind::AutoConnect)) {
        m_commands.refuse();
        return Outcome::Refused;
    }
    m_commands.deactivate(port);
    return Outcome::Deactivated;
}
