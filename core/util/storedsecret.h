#pragma once

// Secrets kept in the settings (proxy credentials, port keys): AES-256-CBC
// under a key derived from a host-bound pass phrase, stored as base64 text in
// a byte-array value. Readers also accept a plain-text value.
//
//   settings.setValue(key, storedSecretValue(password));
//   QString password = readStoredSecret(settings.value(key));

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

// 0 success, 1 failure (cipher or digest missing, derivation failed).
[[nodiscard]] int deriveAesKey(const char *passPhrase, unsigned char key[32], int *keyLength,
                               unsigned char iv[16], int *ivLength);

// Encrypts the text and its NUL, zero-filled to whole blocks. On success
// *cipherText is a malloc'ed buffer of *cipherLength bytes the caller frees.
[[nodiscard]] int aesEncryptString(const char *plainText, const char *passPhrase,
                                   unsigned char **cipherText, int *cipherLength);

// Decrypts cipherLength bytes into output (at least cipherLength bytes).
[[nodiscard]] int aesDecryptString(const unsigned char *cipherText, int cipherLength,
                                   const char *passPhrase, unsigned char *output);

// Empty on failure or for an empty text.
QByteArray encryptString(const QString &plainText, const QString &passPhrase);

// Empty for an empty input, a cipher text above 256 bytes, or one that does not
// decrypt to a NUL-terminated, zero-padded text (a wrong pass phrase).
QString decryptString(const QByteArray &cipherText, const QString &passPhrase);

// The host-bound pass phrase of writers: the first non-loopback interface's
// hardware address. Never stored or logged.
QString encryptionPassword();

// The pass phrases a reader tries, in order: the writer's, those of the other
// non-loopback interfaces with a six-octet hardware address, the key
// constant alone. A secret read with a later one is stored under the
// writer's phrase the next time its owner writes it.
QStringList readerPassPhrases();

// The pass phrase made of a key constant and a hardware-address text
// ("00:11:22:33:44:55"); the key alone when the address has no six octets.
// Stored secrets everywhere depend on this order never changing.
QString passPhraseFor(const QString &keyConstant, const QString &hardwareAddress);

// The settings value under which a secret is stored: a byte array holding the
// base64 text of the cipher text.
QVariant storedSecretValue(const QString &plainText);

// Reads a stored secret: a byte-array value is base64-decoded and decrypted
// with the first of readerPassPhrases() that gives a NUL-terminated,
// zero-filled text (empty when none does); any other value's text is the
// secret itself.
QString readStoredSecret(const QVariant &value);
