/*
 * Builds the one server-side OpenSSL context, either from PEM files or from a certificate made on
 * the spot. Both ways begin with createContext(), which replaces any earlier context, and then
 * install certificate and key. When a step fails the context is freed and nulled, so isValid()
 * holds only after a complete load, and the error text comes from OpenSSL's error queue.
 */
#include "simtlscontext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>

// Reports the oldest queued error and clears the rest, so that they do not surface under a later
// call's name.
static QString openSslError(const char *what)
{
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(code != 0 ? text : "unknown error"));
}

SimTlsContext::~SimTlsContext()
{
    SSL_CTX_free(m_context);
}

bool SimTlsContext::createContext(QString &error)
{
    // Null on first use, which SSL_CTX_free() accepts.
    SSL_CTX_free(m_context);
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context) {
        error = openSslError("creating the TLS context");
        return false;
    }
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    // Clients restrict TLS 1.2 to "DEFAULT:!AESGCM": keep CBC and ChaCha suites on offer.
    SSL_CTX_set_cipher_list(m_context, "DEFAULT");
    // A write retried after a would-block may then pass the same bytes from another address.
    SSL_CTX_set_mode(m_context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return true;
}

bool SimTlsContext::loadFiles(const QString &certFile, const QString &keyFile, QString &error)
{
    if (!createContext(error))
        return false;
    const QByteArray cert = certFile.toLocal8Bit();
    const QByteArray key = keyFile.toLocal8Bit();
    if (SSL_CTX_use_certificate_chain_file(m_context, cert.constData()) != 1) {
        error = openSslError("reading the certificate");
    } else if (SSL_CTX_use_PrivateKey_file(m_context, key.constData(), SSL_FILETYPE_PEM) != 1) {
        error = openSslError("reading the private key");
    } else if (SSL_CTX_check_private_key(m_context) != 1) {
        error = openSslError("the key does not belong to the certificate");
    } else {
        return true;
    }
    SSL_CTX_free(m_context);
    m_context = nullptr;
    return false;
}

bool SimTlsContext::generateSelfSigned(QString &error)
{
    if (!createContext(error))
        return false;
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        // The field counts from zero: 2 means X.509 v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), long(time(nullptr) & 0x7FFFFFFF));
        // An hour of slack for a client clock that runs a little behind.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("ryxdevserver"), -1, -1, 0);
        // Issuer equal to subject makes it self-signed; the signature comes after the fields it
        // covers are set.
        ok = X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1
            && X509_sign(cert, key, EVP_sha256()) > 0
            && SSL_CTX_use_certificate(m_context, cert) == 1 && SSL_CTX_use_PrivateKey(m_context, key) == 1;
    }
    if (!ok)
        error = openSslError("making a self-signed certificate");
    // The context holds its own references by now; freeing null after a failed creation does
    // nothing.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(m_context);
        m_context = nullptr;
    }
    return ok;
}
