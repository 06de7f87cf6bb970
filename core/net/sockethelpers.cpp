/*
 * Resolves a host to an IPv4 address in network byte order, and turns an X.509 certificate into
 * PEM text. Neither result depends on memory of the C libraries: the address list and the memory
 * BIO are freed before return.
 */
#include "sockethelpers.h"

#include <core/util/logcategories.h>

#include <QByteArray>

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// The failure result; its bits read the same in either byte order.
static constexpr uint32_t NoAddress = 0xffffffffu;

uint32_t resolveIPv4(const QByteArray &host)
{
    // constData() stops the text at its first NUL for the C calls below.
    const char *text = host.constData();
    if (host.isEmpty() || text[0] == '\0')
        return NoAddress;
    in_addr dotted{};
    // A dotted address is answered here, without the resolver, which may block.
    if (inet_pton(AF_INET, text, &dotted) == 1)
        return dotted.s_addr;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(text, nullptr, &hints, &found);
    if (rc != 0 || !found) {
        qCDebug(lcNet, "Lookup of proxy host %s failed: %s", text, gai_strerror(rc));
        if (found)
            freeaddrinfo(found);
        return NoAddress;
    }
    uint32_t address = NoAddress;
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in ipv4;
            // Copied out, so the code does not depend on the alignment of ai_addr.
            std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
            address = ipv4.sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(found);
    return address;
}

std::unique_ptr<char[]> pemFromX509(x509_st *certificate)
{
    if (!certificate)
        return nullptr;
    BIO *memory = BIO_new(BIO_s_mem());
    if (!memory)
        return nullptr;
    std::unique_ptr<char[]> text;
    if (PEM_write_bio_X509(memory, certificate) == 1) {
        char *data = nullptr;
        // data points into the BIO's own memory and length counts no closing NUL, hence the copy
        // with one more byte before BIO_free.
        const long length = BIO_get_mem_data(memory, &data);
        if (length > 0 && data) {
            text = std::make_unique<char[]>(size_t(length) + 1);
            std::memcpy(text.get(), data, size_t(length));
            text[size_t(length)] = '\0';
        }
    }
    BIO_free(memory);
    return text;
}
