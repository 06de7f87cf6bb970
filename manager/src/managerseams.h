#pragma once

// The few facts of the environment that tests cannot have for real: CI runs
// as root, offscreen has no "wayland" platform and no tray, and a host's
// interfaces are what they are. Each reads the real value unless a test set
// one; a test sets std::nullopt to go back to it.
//   ManagerSeams::setAdministrator(false);
//   QVERIFY(!hasPermission(PermissionKind::SystemOptions));

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

namespace ManagerSeams {

// isAdminUser(), the one administrator check of the manager.
bool isAdministrator();
void setAdministrator(std::optional<bool> administrator);

// QGuiApplication::platformName().
QString platformName();
void setPlatformName(std::optional<QString> name);

// QSystemTrayIcon::isSystemTrayAvailable().
bool isSystemTrayAvailable();
void setSystemTrayAvailable(std::optional<bool> available);

// The addresses that localAddresses() takes from the host's interfaces.
std::optional<QList<QHostAddress>> localAddressesOverride();
void setLocalAddresses(std::optional<QList<QHostAddress>> addresses);

// QDateTime::currentDateTimeUtc() of the connection-timeout countdowns.
QDateTime currentDateTimeUtc();
void setCurrentDateTimeUtc(std::optional<QDateTime> now);

} // namespace ManagerSeams
