#include "serviceresult.h"

#include <QCoreApplication>

namespace {

struct ResultText
{
    uint32_t code;
    const char *text;
    bool translated;
    bool withCode; // appends " (<code>)"
};

// The VARA_E_* texts are error identifiers, not sentences: they stay untranslated.
constexpr ResultText resultTexts[] = {
    {0, QT_TRANSLATE_NOOP("QObject", "Command was executed successfully."), true, false},
    {20, QT_TRANSLATE_NOOP("QObject", "Activation failed."), true, true},
    {21, QT_TRANSLATE_NOOP("QObject", "Deactivation failed."), true, true},
    {22, QT_TRANSLATE_NOOP("QObject", "Deactivation failed."), true, true},
    {23, QT_TRANSLATE_NOOP("QObject", "Is already activated."), true, true},
    {24, QT_TRANSLATE_NOOP("QObject", "Is already deactivated or not available."), true, true},
    {25, QT_TRANSLATE_NOOP("QObject", "Activation failed: another user has activated the USB port incl. device."),
     true, true},
    {26, QT_TRANSLATE_NOOP("QObject",
                           "Not found: No USB device connected to the USB port or port key is missing or wrong."),
     true, true},
    {27, "VARA_E_UNKNOWN_ERROR", false, true},
    {28, "VARA_E_SID_MISMATCH", false, true},
    {29, QT_TRANSLATE_NOOP("QObject", "Not found: No USB device with this VID and PID connected."), true, true},
    {30, QT_TRANSLATE_NOOP("QObject", "Isochronous USB devices are not supported."), true, true},
    {31, QT_TRANSLATE_NOOP("QObject", "RYX driver error. Contact KVX Systems GmbH support."), true, true},
    {32,
     QT_TRANSLATE_NOOP("QObject",
                       "USB port and its connected USB device cannot be activated:\n"
                       "The limit for USB devices has been reached.\n\n"
                       "Deactivate another USB port to free up virtual USB ports. Afterwards, you can activate "
                       "the selected USB port and USB device.\n\n"
                       "Explanation:\n"
                       "Each RYX or ZEQ server has a limited number of virtual USB ports. A USB device can occupy "
                       "one or more of these virtual ports.\n"
                       "(Compound USB devices consist of several integrated USB devices in one housing. Each "
                       "integrated USB device occupies a virtual USB port.)"),
     true, false},
    {40, QT_TRANSLATE_NOOP("QObject", "No network connection to RYX or ZEQ server."), true, true},
    {41, QT_TRANSLATE_NOOP("QObject", "Encrypted connection to RYX or ZEQ server cannot be established."), true,
     true},
    {42, QT_TRANSLATE_NOOP("QObject", "No connection to RYX service."), true, true},
    {43, QT_TRANSLATE_NOOP("QObject", "DNS resolution failed."), true, true},
    {44, QT_TRANSLATE_NOOP("QObject", "Missing rights (administrative rights required)."), true, true},
    {45, "VARA_E_INVALID_PARAMETER", false, true},
    {46, "VARA_E_INSUFFICIENT_RESOURCES", false, true},
    {47, QT_TRANSLATE_NOOP("QObject", "Feature not supported"), true, true},
    {48, QT_TRANSLATE_NOOP("QObject", "No network connection to RYX server."), true, true},
    {49, QT_TRANSLATE_NOOP("QObject", "No connection to RYX service."), true, true},
    {50, "VARA_E_RETRIEVE_SID_FAILED", false, true},
};

const ResultText *findResultText(uint32_t code)
{
    for (const ResultText &entry : resultTexts) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

// The code suffix is never translated, so support can read it in any language.
QString textWithCode(const ResultText &entry, uint32_t code)
{
    QString text = entry.translated ? QCoreApplication::translate("QObject", entry.text)
                                    : QString::fromLatin1(entry.text);
    if (entry.withCode)
        text += QStringLiteral(" (%1)").arg(code);
    return text;
}

} // namespace

QString serviceResultText(uint32_t code)
{
    if (const ResultText *entry = findResultText(code))
        return textWithCode(*entry, code);
    if (code <= ResultProtocolErrorBase)
        return QStringLiteral("Error %1").arg(code);

    // Device-server errors arrive as 200 + their error number; 19 (no such
    // device) reads like our own "not found", with the full code kept.
    const uint32_t protocolError = code % ResultProtocolErrorBase;
    if (protocolError == 19)
        return textWithCode(*findResultText(ResultDeviceNotFound), code);
    return QStringLiteral("RYX protocol: error %1").arg(protocolError);
}
