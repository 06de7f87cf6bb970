#pragma once

// Certificate helpers shared by every program: an OpenSSL certificate as a
// Qt one, trust and validity checks, the SHA-256 pin and fingerprint texts.
//
//   char text[FingerprintTextSize];
//   qCInfo(lcNet, "pin %s", fingerprintText(certificatePin(peer), text));

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>

#include <cstddef>

struct x509_st;

// The SHA-256 digest of the certificate, or the insecure marker.
constexpr int CertificatePinSize = 32;
// 32 groups of two hex digits, 31 colons, NUL.
constexpr size_t FingerprintTextSize = 96;

// "INSECURE" followed by 24 zero bytes: a pin that accepts any certificate.
QByteArray insecureCertificatePin();

// SHA-256 of the certificate's DER encoding (CertificatePinSize bytes);
// empty for a null certificate or when the digest fails.
QByteArray certificatePin(x509_st *certificate);

// A null certificate for a null input or one that cannot be encoded.
QSslCertificate certificateFromX509(x509_st *certificate);

// Empty when the system's trust store vouches for the certificate alone.
QList<QSslError> verifyCertificate(const QSslCertificate &certificate);

// The acceptance callback of the device-server sessions: non-zero only when
// verifyCertificate() of the peer finds no error.
int verifyPeerCertificate(x509_st *peer);

// False before the effective date and after the expiry date (local time);
// a certificate that expires this very moment is still valid.
bool isCertificateCurrentlyValid(const QSslCertificate &certificate);

// The digest as "%02X" groups joined by ':' for 20 or 32 bytes, "" for an
// empty digest, "*ERR*" for any other length. Returns the buffer.
const char *fingerprintTextInto(const QByteArray &digest, char *buffer, size_t bufferSize);

template <size_t N>
const char *fingerprintText(const QByteArray &digest, char (&buffer)[N])
{
    static_assert(N >= FingerprintTextSize, "a fingerprint text needs 96 bytes");
    return fingerprintTextInto(digest, buffer, N);
}

// Into a per-thread buffer, valid until this thread's next call.
const char *fingerprintText(const QByteArray &digest);
