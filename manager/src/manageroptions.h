#pragma once

// The manager's shared options as the rest of the manager reads them: each
// call opens the system settings, reads one key with its default from
// SettingsDefaults and closes them again.

#include <QList>
#include <QString>

class CSearchSettings;

bool isUpdateEnabled();
bool isUpdateCheckEnabled();
QString updateModeOption();
QString updateHostOption();
// Begins and ends with "/"; an empty value gives "/".
QString updatePathOption();
// updatePathOption() and the release list's file name.
QString updateFilePath();
// The numbers of updateIgnoreSslError; parts that are not numbers are skipped.
QList<int> ignoredUpdateSslErrors();

bool isCertVerificationEnabled();
// True when every port of a server gets a row (the option is 0); false for
// only the ports with devices (1, the default).
bool usbPortDisplayMode();
bool isConTimeoutWarningEnabled();

// The interface list of mcAddresses, read from the user scope with the
// system scope as fallback; an address that does not parse stays as null.
void loadMulticastAddresses(CSearchSettings &settings);

// Starting with the desktop is not offered on this platform.
bool isAutostartEnabled();
void setAutostartEnabled(bool enabled);
