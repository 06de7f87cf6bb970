#pragma once

// The server side of TLS for the simulated device server: one OpenSSL
// context with the certificate and key that every TLS connection presents.
//
//   SimTlsContext tls;
//   if (!tls.loadFiles(certFile, keyFile, error)) ...;   // or generateSelfSigned(error)
//   SSL *ssl = SSL_new(tls.context());

#include <QString>

typedef struct ssl_ctx_st SSL_CTX;

class SimTlsContext
{
public:
    SimTlsContext() = default;
    ~SimTlsContext();

    SimTlsContext(const SimTlsContext &) = delete;
    SimTlsContext &operator=(const SimTlsContext &) = delete;

    // PEM certificate and private key; false with the reason when they
    // cannot be read or do not belong together.
    [[nodiscard]] bool loadFiles(const QString &certFile, const QString &keyFile, QString &error);

    // A throw-away self-signed certificate (EC P-256, CN "ryxdevserver",
    // valid from an hour ago for 30 days), held in memory only.
    [[nodiscard]] bool generateSelfSigned(QString &error);

    bool isValid() const { return m_context != nullptr; }
    SSL_CTX *context() const { return m_context; }

private:
    // A fresh context for TLS 1.2 and later; false when OpenSSL refuses.
    [[nodiscard]] bool createContext(QString &error);

    SSL_CTX *m_context = nullptr;
};
