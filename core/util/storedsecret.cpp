#include "storedsecret.h"

#include <core/util/logcategories.h>
#include <core/util/settingskeys.h>

#include <QNetworkInterface>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Older versions compiled this in; it stays the default so their stored
// secrets keep decrypting.
constexpr char DefaultKeyConstant[] = "Vq9=tL2w";

// Not secret material: it only has to be the same in every program.
constexpr unsigned char Salt[8] = {0xd1, 0x2e, 0x9a, 0x4c, 0x07, 0xb3, 0xf8, 0x60};

constexpr int AesBlockSize = 16;

// The largest cipher text a reader accepts (a plain text of up to 255 bytes).
constexpr int MaxCipherLength = 256;

const EVP_CIPHER *aesCipher()
{
    // May run any number of times; OpenSSL makes repeated calls no-ops.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    return EVP_get_cipherbyname("aes-256-cbc");
}

// Runs AES-256-CBC without padding over length bytes (a multiple of the block
// size); the callers do the zero-filling themselves.
int runCipher(bool encrypt, const unsigned char *input, int length, const char *passPhrase,
              unsigned char *output)
{
    unsigned char key[32];
    unsigned char iv[16];
    int keyLength = 0;
    int ivLength = 0;
    if (deriveAesKey(passPhrase, key, &keyLength, iv, &ivLength) != 0)
        return 1;

    int result = 1;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int updateLength = 0;
    int finalLength = 0;
    if (context
        && EVP_CipherInit_ex(context, aesCipher(), nullptr, key, iv, encrypt ? 1 : 0) == 1
        && EVP_CIPHER_CTX_set_padding(context, 0) == 1
        && EVP_CipherUpdate(context, output, &updateLength, input, length) == 1
        && EVP_CipherFinal_ex(context, output + updateLength, &finalLength) == 1
        && updateLength + finalLength == length) {
        result = 0;
    }
    EVP_CIPHER_CTX_free(context);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return result;
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

// Tells a wrong pass phrase (or a damaged value) from a good decryption: the
// writer zero-fills after the NUL, so anything else is refused, not returned.
bool decryptText(const QByteArray &cipherText, const QString &passPhrase, QString *plainText)
{
    const qsizetype length = cipherText.size();
    if (length <= 0 || length % AesBlockSize != 0 || length > MaxCipherLength)
        return false;

    QByteArray phrase = passPhrase.toUtf8();
    unsigned char output[MaxCipherLength];
    const int rc = aesDecryptString(reinterpret_cast<const unsigned char *>(cipherText.constData()),
                                    int(length), phrase.constData(), output);
    wipe(phrase);

    bool ok = false;
    if (rc == 0) {
        const unsigned char *begin = output;
        const unsigned char *end = output + length;
        const unsigned char *nul = std::find(begin, end, 0);
        ok = nul != end && std::all_of(nul, end, [](unsigned char byte) { return byte == 0; });
        // Local 8-bit text is UTF-8 on this platform; the writer encodes UTF-8.
        if (ok)
            *plainText = QString::fromUtf8(reinterpret_cast<const char *>(begin), nul - begin);
    }
    OPENSSL_cleanse(output, sizeof output);
    return ok;
}

QString keyConstant()
{
    QSettings settings(QSettings::SystemScope, QString::fromLatin1(SettingsKeys::organization),
                       QString::fromLatin1(SettingsKeys::managerApplication));
    settings.beginGroup(QString::fromLatin1(SettingsKeys::options));
    const QString defaultKey = QString::fromLatin1(DefaultKeyConstant);
    const QString value =
        settings.value(QString::fromLatin1(SettingsKeys::storedSecretKey), defaultKey).toString();
    return value.isEmpty() ? defaultKey : value;
}

} // namespace

int deriveAesKey(const char *passPhrase, unsigned char key[32], int *keyLength,
                 unsigned char iv[16], int *ivLength)
{
    if (!passPhrase || !key || !iv)
        return 1;
    const EVP_CIPHER *cipher = aesCipher();
    const EVP_MD *digest = EVP_get_digestbyname("md5");
    if (!cipher || !digest) {
        qCWarning(lcUtil) << "AES-256-CBC or MD5 is not available; stored secrets cannot be used";
        return 1;
    }
    // Sizes are those of aes-256-cbc, which the key and IV buffers are made for.
    if (EVP_CIPHER_get_key_length(cipher) != 32 || EVP_CIPHER_get_iv_length(cipher) != 16)
        return 1;
    if (EVP_BytesToKey(cipher, digest, Salt, reinterpret_cast<const unsigned char *>(passPhrase),
                       int(std::strlen(passPhrase)), 1, key, iv) == 0) {
        return 1;
    }
    if (keyLength)
        *keyLength = EVP_CIPHER_get_key_length(cipher);
    if (ivLength)
        *ivLength = EVP_CIPHER_get_iv_length(cipher);
    return 0;
}

int aesEncryptString(const char *plainText, const char *passPhrase, unsigned char **cipherText,
                     int *cipherLength)
{
    if (!plainText || !passPhrase || !cipherText || !cipherLength || plainText[0] == '\0')
        return 1;

    // The NUL travels with the text; the last block is zero-filled.
    const size_t textLength = std::strlen(plainText);
    const unsigned long long length =
        (static_cast<unsigned long long>(textLength) + 1 + AesBlockSize - 1) / AesBlockSize
        * AesBlockSize;
    if (length > static_cast<unsigned long long>(INT_MAX))
        return 1;

    unsigned char *plain = static_cast<unsigned char *>(std::calloc(size_t(length), 1));
    unsigned char *output = static_cast<unsigned char *>(std::malloc(size_t(length)));
    int rc = 1;
    if (plain && output) {
        std::memcpy(plain, plainText, textLength);
        rc = runCipher(true, plain, int(length), passPhrase, output);
    }
    if (plain) {
        OPENSSL_cleanse(plain, size_t(length));
        std::free(plain);
    }
    if (rc != 0) {
        std::free(output);
        return 1;
    }
    *cipherText = output;
    *cipherLength = int(length);
    return 0;
}

int aesDecryptString(const unsigned char *cipherText, int cipherLength, const char *passPhrase,
                     unsigned char *output)
{
    // Without padding the cipher only takes whole blocks.
    if (!cipherText || !passPhrase || !output || cipherLength <= 0
        || cipherLength % AesBlockSize != 0) {
        return 1;
    }
    return runCipher(false, cipherText, cipherLength, passPhrase, output);
}

QByteArray encryptString(const QString &plainText, const QString &passPhrase)
{
    QByteArray text = plainText.toUtf8();
    QByteArray phrase = passPhrase.toUtf8();
    unsigned char *cipherText = nullptr;
    int cipherLength = 0;
    const int rc = aesEncryptString(text.constData(), phrase.constData(), &cipherText, &cipherLength);
    wipe(text);
    wipe(phrase);
    if (rc != 0)
        return QByteArray();

    QByteArray result;
    // A longer cipher text would never read back: refusing it here beats
    // storing a secret that every reader then sees as something else.
    if (cipherLength <= MaxCipherLength)
        result = QByteArray(reinterpret_cast<const char *>(cipherText), cipherLength);
    std::free(cipherText);
    return result;
}

QString decryptString(const QByteArray &cipherText, const QString &passPhrase)
{
    QString plainText;
    if (!decryptText(cipherText, passPhrase, &plainText))
        return QString();
    return plainText;
}

QString encryptionPassword()
{
    // Only the first non-loopback interface counts, so the phrase does not
    // change when later interfaces come and go.
    QString hardwareAddress;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        if (networkInterface.flags() & QNetworkInterface::IsLoopBack)
            continue;
        hardwareAddress = networkInterface.hardwareAddress();
        break;
    }
    return passPhraseFor(keyConstant(), hardwareAddress);
}

QStringList readerPassPhrases()
{
    const QString key = keyConstant();
    QStringList phrases{encryptionPassword()};
    // An interface that sorts first (a bridge, a VPN, a USB network adapter)
    // changes the writer's phrase: what was written under the interface
    // that came first before is still here under another name.
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        if (networkInterface.flags() & QNetworkInterface::IsLoopBack)
            continue;
        const QString hardwareAddress = networkInterface.hardwareAddress();
        if (hardwareAddress.split(QLatin1Char(':')).size() != 6)
            continue;
        const QString phrase = passPhraseFor(key, hardwareAddress);
        if (!phrases.contains(phrase))
            phrases.append(phrase);
    }
    // Written when the first interface had no hardware address.
    if (!phrases.contains(key))
        phrases.append(key);
    return phrases;
}

QString passPhraseFor(const QString &key, const QString &hardwareAddress)
{
    const QStringList octets = hardwareAddress.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (octets.size() != 6)
        return key;

    // Fixed order, the same in every program: o0 k0 o1 k1 o2 k2 o3 k3 o4 k4 o5,
    // where k0..k4 are the key constant cut into five pieces, longer pieces
    // first (2, 2, 2, 1, 1 characters for the default).
    constexpr int Pieces = 5;
    const qsizetype base = key.size() / Pieces;
    const qsizetype longer = key.size() % Pieces;
    QString phrase = octets.at(0);
    qsizetype position = 0;
    for (int piece = 0; piece < Pieces; ++piece) {
        const qsizetype pieceLength = base + (piece < longer ? 1 : 0);
        phrase += key.mid(position, pieceLength);
        position += pieceLength;
        phrase += octets.at(piece + 1);
    }
    return phrase;
}

QVariant storedSecretValue(const QString &plainText)
{
    const QByteArray cipherText = encryptString(plainText, encryptionPassword());
    if (cipherText.isEmpty() && !plainText.isEmpty())
        qCWarning(lcUtil) << "A secret could not be encrypted (too long or no cipher); it is stored empty";
    return QVariant(cipherText.toBase64());
}

QString readStoredSecret(const QVariant &value)
{
    if (value.typeId() == QMetaType::QByteArray) {
        const QByteArray cipherText = QByteArray::fromBase64(value.toByteArray());
        QString plainText;
        const QStringList phrases = readerPassPhrases();
        for (const QString &phrase : phrases) {
            if (decryptText(cipherText, phrase, &plainText))
                return plainText;
        }
        // A cipher text that does not decrypt here (copied from another host)
        // is no secret at all: handing its base64 text on would be garbage.
        return QString();
    }
    return value.toString();
}
