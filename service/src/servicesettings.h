#pragma once

// The service's two settings files and its small routines around them: the
// manager's system-wide file (shared with the manager and the command-line
// tool, written by the service on their behalf) and its own file.

#include <QSettings>

#include <memory>

// System scope, native format, organisation "KVX Systems GmbH".
std::unique_ptr<QSettings> managerSettings();  // application "KVX RYX Manager"
std::unique_ptr<QSettings> serviceSettings();  // application "KVX RYX Service"

// Makes the manager file's directory exist and readable for everybody.
void prepareSettingsDirectory();
// Turns the per-port Auto-Connect groups of every server without a mask into
// the server's slots/<server>/autoConnect bit mask.
void migrateAutoConnectSettings();
// Hands the service file's logging keys to the protocol log.
void applyLoggingSettings();
// The "-c" number: bit 0 logging, bit 1 loggingLevel.
void storeLoggingCommand(int code);
