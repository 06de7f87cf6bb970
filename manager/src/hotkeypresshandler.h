#pragma once

// What a hotkey press does: finds the port of the hotkey in the device
// tree, asks the state of its first device and activates a free port or
// releases one in use. The commands are the main window's; a test gives
// stand-ins that count.
//   HotkeyPressHandler handler(tree, {stateOf, activate, deactivate, refuse});
//   connect(shortcut, &RyxGlobalShortcut::activated, window, [&handler, entry] { handler.press(entry); });

#include <manager/src/hotkeyentry.h>

#include <functional>

class CUsbDevSrvWidget;
class CUsbHubItem;

class HotkeyPressHandler
{
public:
    struct Commands
    {
        // State 0 to 7 of the port's first device, asked of the service; 7 without a device.
        std::function<int(CUsbHubItem *)> firstDeviceState;
        std::function<void(CUsbHubItem *)> activate;
        std::function<void(CUsbHubItem *)> deactivate;
        // A release that the user has no right to (an Auto-Connect port).
        std::function<void()> refuse;
    };

    enum class Outcome {
        Ignored, // no such port, another action, or a run in progress
        Activated,
        Deactivated,
        Refused,
    };

    HotkeyPressHandler(CUsbDevSrvWidget *tree, Commands commands);

    void setCommands(Commands commands) { m_commands = std::move(commands); }
    // The commands run nested event loops (boxes, waits): a press meanwhile
    // is dropped, so a held or hammered key never queues runs.
    Outcome press(const HOTKEY_ENTRY &entry);
    bool isRunning() const { return m_running; }

    // The port row the entry names: its host as an address or a DNS name.
    static CUsbHubItem *findPort(const CUsbDevSrvWidget &tree, const HOTKEY_ENTRY &entry);

private:
    CUsbDevSrvWidget *m_tree;
    Commands m_commands;
    bool m_running = false;
};
