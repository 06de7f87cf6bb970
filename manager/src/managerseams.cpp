/*
 * Answers questions about the environment from one shared set of overrides, or from the system
 * where none is set. Each setter replaces its override and lasts until the next call.
 */
#include "managerseams.h"

#include <core/util/adminuser.h>

#include <QGuiApplication>
#include <QSystemTrayIcon>

namespace {

// GUI thread only, like every caller.
struct Overrides
{
    // An empty optional means "ask the system"; a stored false is an answer of its own.
    std::optional<bool> administrator;
    std::optional<QString> platformName;
    std::optional<bool> trayAvailable;
    std::optional<QList<QHostAddress>> localAddresses;
    std::optional<QDateTime> now;
};

Overrides &overrides()
{
    // Created on first use and shared by all functions here, so an override holds for the whole
    // process.
    static Overrides values;
    return values;
}

} // namespace

namespace ManagerSeams {

bool isAdministrator()
{
    // The argument of value_or() is evaluated first, so isAdminUser() runs even with an override;
    // the name and tray functions below ask Qt only without one.
    return overrides().administrator.value_or(isAdminUser());
}

void setAdministrator(std::optional<bool> administrator)
{
    overrides().administrator = administrator;
}

QString platformName()
{
    return overrides().platformName ? *overrides().platformName : QGuiApplication::platformName();
}

void setPlatformName(std::optional<QString> name)
{
    overrides().platformName = std::move(name);
}

bool isSystemTrayAvailable()
{
    return overrides().trayAvailable ? *overrides().trayAvailable : QSystemTrayIcon::isSystemTrayAvailable();
}

void setSystemTrayAvailable(std::optional<bool> available)
{
    overrides().trayAvailable = available;
}

std::optional<QList<QHostAddress>> localAddressesOverride()
{
    // Returned as an optional so that localAddresses() can tell an empty list from no override.
    return overrides().localAddresses;
}

void setLocalAddresses(std::optional<QList<QHostAddress>> addresses)
{
    overrides().localAddresses = std::move(addresses);
}

QDateTime currentDateTimeUtc()
{
    return overrides().now.value_or(QDateTime::currentDateTimeUtc());
}

void setCurrentDateTimeUtc(std::optional<QDateTime> now)
{
    overrides().now = now;
}

} // namespace ManagerSeams
