#pragma once

// The tool's side of a device-server session: the server argument as an
// address, the certificate pin, preparing a session from the run record,
// the stored port keys, the SLP ports query, and the connect/list/claim
// exchange every server command starts with.
//
//   VARADeviceServer session(verifyPeerCertificate);
//   if (fetchDeviceList(session, options).succeeded()) ...session.deviceList()...

#include "commandresult.h"

#include <core/util/serviceresult.h>

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <cstdint>

struct CLI_OPTIONS;
class QHostAddress;
class VARADeviceServer;

// While it lives, the running program's settings are the manager's: the
// core reads the proxy records from the running program's system-wide
// settings, and the user configures the proxy in the manager. Main thread
// only.
class ManagerSettingsName
{
public:
    ManagerSettingsName();
    ~ManagerSettingsName();

    ManagerSettingsName(const ManagerSettingsName &) = delete;
    ManagerSettingsName &operator=(const ManagerSettingsName &) = delete;

private:
    QString m_saved;
};

// ResultSuccess, or ResultDnsFailed with its text.
CommandResult resolveServerAddress(const QString &server, QHostAddress &address);

// The base64-decoded certSha256 of the server's group; empty when unset.
QByteArray storedFingerprint(const QString &server);
// options/certVerification of the manager's system-wide settings.
bool isCertVerificationEnabled();
// SHA-256 of the PEM certificate in the file (of no data when the file holds
// none); empty, with the file's error in errorText, when it cannot be opened.
QByteArray certificateFileFingerprint(const QString &filePath, QString *errorText = nullptr);

// The pin choice made once per run: the insecure marker with --insecure;
// else the --cert digest (already in options.fingerprint), checked whatever
// the verification option says; else the insecure marker with verification
// off, unless certGiven (a --cert file that could not be read); else the
// stored pin of options.server.
void chooseCertificatePin(CLI_OPTIONS &options, bool insecure, bool certGiven = false);

// Address record, proxy, ports, TLS flag and pin of a session from the run
// record (no port keys, no SLP).
void prepareSessionAddress(VARADeviceServer &session, const CLI_OPTIONS &options);

// Port n (1 to 20) of that server from that store; empty when none.
QString readStoredPortKey(const QString &server, int port, QSettings::Scope scope, QSettings::Format format);
// ResultSuccess, or ResultInvalidParameter for a null session.
[[nodiscard]] ServiceResult loadStoredPortKeys(const QString &server, VARADeviceServer *session);

// ResultSuccess, ResultNoConnection (no socket to the server) or
// ResultNoAnswer (no reply); a reply sets the session's ports and TLS flag.
[[nodiscard]] ServiceResult querySlpServerInfo(VARADeviceServer &session);
// True when the list came within 10 s.
[[nodiscard]] bool waitForDeviceList(VARADeviceServer &session);
void testClaimAllDevices(VARADeviceServer &session);
// ResultSuccess, ResultNoTlsConnection or ResultNoAnswer; leaves the
// session disconnected with its list.
CommandResult connectAndFetch(VARADeviceServer &session);
// Prepares the session from the options (keys, SLP) and runs connectAndFetch;
// stores the presented certificate in options.peerCertificate.
CommandResult fetchDeviceList(VARADeviceServer &session, CLI_OPTIONS &options);

// ResultSuccess or ResultNoTlsConnection; hostName stays empty when the
// server did not answer.
CommandResult queryServerHostName(const CLI_OPTIONS &options, QString &hostName);

// The text printed after ResultNoTlsConnection: the failure's text and,
// when the presented certificate does not match the pin or is not valid
// now, one line for each of its verification errors.
QString certificateErrorReport(const CLI_OPTIONS &options, const QString &failureText);
