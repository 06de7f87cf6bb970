#pragma once

// Where ryxm finds the manager's settings: the manager's application name
// derived from the tool's own, the storage rule for per-user data and the
// few options the commands read.
//
//   QSettings::Scope scope; QSettings::Format format;
//   settingsScopeAndFormat(scope, format);

#include <QSettings>
#include <QString>

#include <cstdint>

// The running program's application name without " CLI".
QString settingsApplicationName();

// options/globalSelectionList of the manager's system-wide settings (default true).
bool isGlobalSelectionList();

// System scope and native format for an administrator or a global selection
// list; otherwise user scope and INI format.
void settingsScopeAndFormat(QSettings::Scope &scope, QSettings::Format &format);

// Bit ((port - 1) mod 32) of slots/<server>/autoConnect in the manager's
// system-wide settings.
bool isAutoConnectPort(const QString &server, uint32_t port);

// preferIPv6() of core/local/serversettings.h reads the running program's
// system-wide options, which for ryxm are the tool's own.

// The user identifier the vendor-and-product port commands send.
QString currentUserSid();
