// The readers of secrets stored in the settings: a byte-array value (base64
// of the cipher text), a raw cipher text, and a text value. The first input
// byte picks the form; form 3 checks that a text written is read back.
// QSettings points into a temporary folder, so the host's settings are never
// read or written.

#include "fuzzinput.h"

#include <core/util/storedsecret.h>

#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>

static const QString &passPhrase()
{
    static QTemporaryDir dir;
    static const QString phrase = [] {
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::SystemScope, dir.path() + QStringLiteral("/system"));
            QSettings::setPath(format, QSettings::UserScope, dir.path() + QStringLiteral("/user"));
        }
        return encryptionPassword();
    }();
    return phrase;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QString &phrase = passPhrase();
    const QByteArray bytes = fuzzBytes(data + 1, size - 1).toByteArray();
    switch (data[0] % 4) {
    case 0:
        (void)readStoredSecret(QVariant(bytes));
        break;
    case 1:
        (void)decryptString(bytes, phrase);
        break;
    case 2:
        (void)readStoredSecret(QVariant(QString::fromUtf8(bytes)));
        break;
    default: {
        const QString text = QString::fromUtf8(bytes);
        const QByteArray cipherText = encryptString(text, phrase);
        // A NUL inside ends the text that is stored; too long a text is not stored.
        if (!cipherText.isEmpty() && !text.contains(QChar(0)) && decryptString(cipherText, phrase) != text)
            std::abort();
        break;
    }
    }
    return 0;
}
