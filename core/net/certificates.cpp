/*
 * Converts OpenSSL certificates to Qt ones, derives pins and printable digests from them, and
 * judges trust and dates. verifyPeerCertificate() goes through PEM conversion to Qt's verifier,
 * and a failed conversion ends as a refusal. The digest functions report failure by an empty
 * array, which the text functions turn into an empty string.
 */
#include "certificates.h"

#include "sockethelpers.h"

#include <QDateTime>
#include <QSslSocket>

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/x509.h>

QByteArray insecureCertificatePin()
{
    QByteArray pin("INSECURE");
    // Padded to the length of a real pin, so size alone does not tell the two apart.
    pin.append(CertificatePinSize - pin.size(), '\0');
    return pin;
}

QByteArray certificatePin(x509_st *certificate)
{
    if (!certificate)
        return QByteArray();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != unsigned(CertificatePinSize))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), qsizetype(length));
}

QSslCertificate certificateFromX509(x509_st *certificate)
{
    const std::unique_ptr<char[]> pem = pemFromX509(certificate);
    if (!pem)
        return QSslCertificate();
    return QSslCertificate(QByteArray(pem.get()), QSsl::Pem);
}

QList<QSslError> verifyCertificate(const QSslCertificate &certificate)
{
    // A peer that could not be converted arrives here as null; it needs an error in the list
    // because an empty list means trusted.
    if (certificate.isNull())
        return {QSslError(QSslError::UnspecifiedError)};
    if (QSslSocket::isFeatureSupported(QSsl::SupportedFeature::CertificateVerification))
        return QSslCertificate::verify({certificate});
    // Without verification support in the TLS backend nothing can be vouched for, so the result is
    // an error too.
    return {QSslError(QSslError::UnspecifiedError, certificate)};
}

int verifyPeerCertificate(x509_st *peer)
{
    return verifyCertificate(certificateFromX509(peer)).isEmpty() ? 1 : 0;
}

bool isCertificateCurrentlyValid(const QSslCertificate &certificate)
{
    const QDateTime now = QDateTime::currentDateTime();
    if (now < certificate.effectiveDate())
        return false;
    return !(certificate.expiryDate() < now);
}

const char *fingerprintTextInto(const QByteArray &digest, char *buffer, size_t bufferSize)
{
    // With no room even for the NUL, a constant is returned instead of the buffer.
    if (!buffer || bufferSize == 0)
        return "";
    buffer[0] = '\0';
    const qsizetype length = digest.size();
    if (length == 0)
        return buffer;
    // Three characters per byte, the last one's colon replaced by the NUL.
    if ((length != 20 && length != 32) || size_t(length) * 3 > bufferSize) {
        // 20 bytes need 60 characters and 32 need 96; a smaller buffer also gets this marker, cut
        // to fit.
        std::snprintf(buffer, bufferSize, "*ERR*");
        return buffer;
    }
    char *out = buffer;
    for (qsizetype i = 0; i < length; ++i) {
        // Size 3 leaves room for the NUL, which the separator then overwrites. Without the
        // unsigned cast, a byte 80 could sign-extend to FFFFFF80 and be cut to "FF".
        std::snprintf(out, 3, "%02X", unsigned(static_cast<unsigned char>(digest.at(i))));
        out += 2;
        *out++ = i + 1 < length ? ':' : '\0';
    }
    return buffer;
}

const char *fingerprintText(const QByteArray &digest)
{
    // Per thread, so that concurrent callers never overwrite each other's text.
    thread_local char buffer[FingerprintTextSize];
    return fingerprintTextInto(digest, buffer, sizeof buffer);
}
