#pragma once

// The tool's side of a device-server session: the server argument as an
// address, the certificate pin, preparing a session from the run record,
// the stored port keys, the SLP ports query, and the connect/list/claim
// exchange every server command starts with.
//
//   VARADeviceServer session(verifyPeerCertificate);
//   if (fetchDeviceList(session, options) == 0) ...session.deviceList()...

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

// 0, or 43 with the last-error text set.
[[nodiscard]] uint32_t resolveServerAddress(const QString &server, QHostAddress &address);

// The base64-decoded certSha256 of the server's group; empty when unset.
QByteArray storedFingerprint(const QString &server);
// options/certVerification of the manager's system-wide settings.
bool isCertVerificationEnabled();
// SHA-256 of the PEM certificate in the file (of no data when the file holds
// none); empty, with the file's error as last-error text, when it cannot be
// opened.
QByteArray certificateFileFingerprint(const QString &filePath);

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
// 0, or 45 for a null session.
[[nodiscard]] uint32_t loadStoredPortKeys(const QString &server, VARADeviceServer *session);

// 0, 40 (no socket to the server) or 48 (no reply); a reply sets the
// session's ports and TLS flag.
[[nodiscard]] uint32_t querySlpServerInfo(VARADeviceServer &session);
// 0, or 110 when the list did not come within 10 s.
[[nodiscard]] uint32_t waitForDeviceList(VARADeviceServer &session);
void testClaimAllDevices(VARADeviceServer &session);
// 0, 41 or 48; leaves the session disconnected with its list.
[[nodiscard]] uint32_t connectAndFetch(VARADeviceServer &session);
// Prepares the session from the options (keys, SLP) and runs connectAndFetch;
// stores the presented certificate in options.peerCertificate.
[[nodiscard]] uint32_t fetchDeviceList(VARADeviceServer &session, CLI_OPTIONS &options);

// 0 or 41; hostName stays empty when the server did not answer.
[[nodiscard]] uint32_t queryServerHostName(const CLI_OPTIONS &options, QString &hostName);

// The text printed after a 41: the last-error text and, when the presented
// certificate does not match the pin or is not valid now, one line for each
// of its verification errors.
QString certificateErrorReport(const CLI_OPTIONS &options);
