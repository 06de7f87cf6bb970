/*
 * Seeds the settings files and an open dialog with known values, so that tests of the options
 * dialog start from a defined state. The write functions work on files named after the
 * application's organization and program name, so both must be set before the first call. They
 * sync before they return, and a dialog built afterwards finds the new content. The sample lists
 * feed those writers, while the last two helpers act on a running dialog: one fills its fields,
 * the other answers a message box that would otherwise block the test.
 */
#pragma once

// Settings that the options dialog reads, written as the other programs
// leave them: the Vuvurov-Odevezuv list and options in the system file, the
// hotkeys in the user's file of the storage rule.

#include <manager/src/coptionsdlg.h>

#include <core/util/settingskeys.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeySequence>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace OptionsFixture {

// One entry of the stored list. twoDevices fills it by position, so a change in the order of the
// fields changes the meaning of its braces.
struct Device
{
    int vendorId = 0;
    int productId = 0;
    QString serialNumber;
    QString manufacturer;
    QString product;
};

struct Hotkey
{
    QString host;
    int slot = 0;
    int action = 0;
    // A QVariant, so the value goes to QSettings with the type the caller gave it.
    QVariant shortcut;
};

// Keys below options; an empty list removes the array.
inline void writeDevices(const QList<Device> &devices)
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    // Clears the old array first: after a list of three, a list of two would otherwise leave the
    // keys of the third entry in the file.
    settings.remove(QLatin1String(SettingsKeys::autoConnect));
    if (!devices.isEmpty()) {
        settings.beginWriteArray(QLatin1String(SettingsKeys::autoConnect), int(devices.size()));
        for (int i = 0; i < devices.size(); ++i) {
            // Counts from 0 here, while QSettings numbers the stored entries from 1: devices[0]
            // lands under "1/".
            settings.setArrayIndex(i);
            settings.setValue(QLatin1String(SettingsKeys::vendorId), devices[i].vendorId);
            settings.setValue(QLatin1String(SettingsKeys::productId), devices[i].productId);
            settings.setValue(QLatin1String(SettingsKeys::serialNumber), devices[i].serialNumber);
            settings.setValue(QLatin1String(SettingsKeys::manufacturer), devices[i].manufacturer);
            settings.setValue(QLatin1String(SettingsKeys::product), devices[i].product);
        }
        settings.endArray();
    }
    settings.endGroup();
    settings.sync();
}

// The serial numbers of the stored list, in order.
inline QStringList storedSerialNumbers()
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    QStringList serials;
    // A missing array gives 0 and so an empty result, which matches what writeDevices leaves for
    // an empty list.
    const int count = settings.beginReadArray(QLatin1String(SettingsKeys::autoConnect));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        serials.append(settings.value(QLatin1String(SettingsKeys::serialNumber)).toString());
    }
    settings.endArray();
    return serials;
}

// Replaces the whole array in the user's file. The format picks the file: on Linux the native one
// and the INI one are separate files, so hotkeys written to one are not found in the other.
inline void writeHotkeys(QSettings::Format format, const QList<Hotkey> &hotkeys)
{
    QSettings settings(format, QSettings::UserScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.remove(QLatin1String(SettingsKeys::hotkeys));
    if (!hotkeys.isEmpty()) {
        settings.beginWriteArray(QLatin1String(SettingsKeys::hotkeys), int(hotkeys.size()));
        for (int i = 0; i < hotkeys.size(); ++i) {
            settings.setArrayIndex(i);
            settings.setValue(QLatin1String(SettingsKeys::host), hotkeys[i].host);
            settings.setValue(QLatin1String(SettingsKeys::slot), hotkeys[i].slot);
            settings.setValue(QLatin1String(SettingsKeys::action), hotkeys[i].action);
            settings.setValue(QLatin1String(SettingsKeys::shortcut), hotkeys[i].shortcut);
        }
        settings.endArray();
    }
    settings.sync();
}

// Values below options of the system file.
inline void writeOptions(const QVariantMap &options)
{
    QSettings settings(QSettings::SystemScope, QCoreApplication::organizationName(),
                       QCoreApplication::applicationName());
    settings.beginGroup(QLatin1String(SettingsKeys::options));
    // Merges: keys not named in the map keep their values, so a list from writeDevices survives a
    // later call.
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();
    settings.sync();
}

// The first device has both names and the second has neither, which covers both ways a row can be
// labelled.
inline const QList<Device> &twoDevices()
{
    static const QList<Device> devices = {
        {0x046d, 0xc52b, QStringLiteral("A1"), QStringLiteral("Logi"), QStringLiteral("Receiver")},
        {0x0781, 0x5567, QStringLiteral("B2"), QString(), QString()},
    };
    return devices;
}

inline const QList<Hotkey> &oneHotkey()
{
    static const QList<Hotkey> hotkeys = {
        {QStringLiteral("192.168.0.10"), 3, 1, QVariant::fromValue(QKeySequence(QStringLiteral("Ctrl+F5")))},
    };
    return hotkeys;
}

// Every field of an administrator's save with a value of its own: two
// interfaces, one range, both proxies with their secrets.
inline void fillForAdministrator(COptionsDlg &dialog)
{
    // The two proxies get different hosts, ports, users and passwords, so a save that mixes them
    // up shows in a comparison.
    WEB_PROXY_SETTINGS proxy;
    proxy.enabled = true;
    proxy.address = QStringLiteral("proxy.example.com");
    proxy.port = 3128;
    proxy.user = QStringLiteral("web");
    proxy.password = QStringLiteral("webpass");
    dialog.setWebProxySettings(proxy);
    dialog.setShowHostNames(true);
    dialog.setIpProtocolSupport(1);
    dialog.addMulticastAddress(QHostAddress(QStringLiteral("192.168.0.5")), true);
    // Off, unlike the first interface, so that the check state is tested as well as the address.
    dialog.addMulticastAddress(QHostAddress(QStringLiteral("10.0.0.7")), false);
    dialog.addIpRange({QHostAddress(QStringLiteral("192.168.0.1")), QHostAddress(QStringLiteral("192.168.0.99"))},
                      true);
    dialog.m_RYXProxyCB->setChecked(true);
    dialog.m_RYXProxyHostLE->setText(QStringLiteral("socks.example.com"));
    dialog.m_RYXProxyPortLE->setText(QStringLiteral("1080"));
    dialog.m_RYXProxyUserLE->setText(QStringLiteral("socksuser"));
    dialog.m_RYXProxyPassLE->setText(QStringLiteral("sockspass"));
}

// Runs action and closes the first message box it opens; its title and
// text as "title|text", or empty when none opened.
inline QString warningDuring(const std::function<void()> &action)
{
    QString text;
    // The action blocks in the event loop of the modal box, and the timer keeps firing inside that
    // loop. That is how the box gets read and closed before action returns.
    QTimer timer;
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // The cast gives null while no modal widget is open and for other dialogs; the timer then
        // just tries again 50 ms later.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // Read before the click, which ends the box. A box titled "Options" with the text "Bad
            // port" gives "Options|Bad port".
            text = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    timer.start();
    action();
    return text;
}

} // namespace OptionsFixture
