/*
 * Turns a service result code into text for the user. A code with a row in the table gets that
 * row's text, translated if the row says so and followed by the number if wanted. Codes without a
 * row fall back to a generic text, which differs for values up to the protocol error base and
 * those above it. The table is constant and nothing is cached, so calls share no changing state.
 */
#include "serviceresult.h"

#include <QCoreApplication>

namespace {

struct ResultText
{
    ServiceResult code;
    const char *text;
    // True for a source string marked with QT_TRANSLATE_NOOP, which only marks it for extraction;
    // the lookup itself happens in textWithCode().
    bool translated;
    bool withCode; // appends " (<code>)"
};

// The VARA_E_* texts are error identifiers, not sentences: they stay untranslated.
constexpr ResultText resultTexts[] = {
    {ResultSuccess, QT_TRANSLATE_NOOP("QObject", "Command was executed successfully."), true, false},
    {ResultActivationFailed, QT_TRANSLATE_NOOP("QObject", "Activation failed."), true, true},
    {ResultDeactivationFailed, QT_TRANSLATE_NOOP("QObject", "Deactivation failed."), true, true},
    {ResultDeactivationFailed2, QT_TRANSLATE_NOOP("QObject", "Deactivation failed."), true, true},
    {ResultAlreadyActivated, QT_TRANSLATE_NOOP("QObject", "Is already activated."), true, true},
    {ResultNotActivated, QT_TRANSLATE_NOOP("QObject", "Is already deactivated or not available."), true, true},
    {ResultDeviceInUse,
     QT_TRANSLATE_NOOP("QObject", "Activation failed: another user has activated the USB port incl. device."), true,
     true},
    {ResultDeviceNotFound,
     QT_TRANSLATE_NOOP("QObject",
                       "Not found: No USB device connected to the USB port or port key is missing or wrong."),
     true, true},
    {ResultUnknownError, "VARA_E_UNKNOWN_ERROR", false, true},
    {ResultSidMismatch, "VARA_E_SID_MISMATCH", false, true},
    {ResultVidPidNotFound, QT_TRANSLATE_NOOP("QObject", "Not found: No USB device with this VID and PID connected."),
     true, true},
    {ResultIsochronousNotSupported, QT_TRANSLATE_NOOP("QObject", "Isochronous USB devices are not supported."), true,
     true},
    {ResultDriverError, QT_TRANSLATE_NOOP("QObject", "RYX driver error. Contact KVX Systems GmbH support."), true,
     true},
    {ResultVirtualPortLimit,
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
    {ResultNoConnection, QT_TRANSLATE_NOOP("QObject", "No network connection to RYX or ZEQ server."), true, true},
    {ResultNoTlsConnection,
     QT_TRANSLATE_NOOP("QObject", "Encrypted connection to RYX or ZEQ server cannot be established."), true, true},
    {ResultNoServiceConnection, QT_TRANSLATE_NOOP("QObject", "No connection to RYX service."), true, true},
    {ResultDnsFailed, QT_TRANSLATE_NOOP("QObject", "DNS resolution failed."), true, true},
    {ResultMissingRights, QT_TRANSLATE_NOOP("QObject", "Missing rights (administrative rights required)."), true, true},
    {ResultInvalidParameter, "VARA_E_INVALID_PARAMETER", false, true},
    {ResultInsufficientResources, "VARA_E_INSUFFICIENT_RESOURCES", false, true},
    {ResultNotSupported, QT_TRANSLATE_NOOP("QObject", "Feature not supported"), true, true},
    {ResultNoAnswer, QT_TRANSLATE_NOOP("QObject", "No network connection to RYX server."), true, true},
    {ResultServiceNoReply, QT_TRANSLATE_NOOP("QObject", "No connection to RYX service."), true, true},
    {ResultRetrieveSidFailed, "VARA_E_RETRIEVE_SID_FAILED", false, true},
};

// Scans the rows in order, so the first would win if a code were listed twice. The pointer refers
// to the constant table and must not be freed; null means the code has no row.
const ResultText *findResultText(ServiceResult code)
{
    for (const ResultText &entry : resultTexts) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

// The code suffix is never translated, so support can read it in any language.
QString textWithCode(const ResultText &entry, ServiceResult code)
{
    // The context must stay "QObject", the one the table's strings are marked with, or no
    // translation is found and the English source text is shown. Looking it up on each call lets a
    // translator installed later take effect.
    QString text = entry.translated ? QCoreApplication::translate("QObject", entry.text)
                                    : QString::fromLatin1(entry.text);
    if (entry.withCode)
        text += QStringLiteral(" (%1)").arg(code);
    return text;
}

} // namespace

// The table is asked first, so a row takes precedence over both numeric fallbacks, even for a code
// above the base.
QString serviceResultText(ServiceResult code)
{
    if (const ResultText *entry = findResultText(code))
        return textWithCode(*entry, code);
    // Includes the base itself, whose remainder below would be 0: 200 without a row reads "Error
    // 200".
    if (code <= ResultProtocolErrorBase)
        return QStringLiteral("Error %1").arg(code);

    // Device-server errors arrive as 200 + their error number; 19 (no such
    // device) reads like our own "not found", with the full code kept.
    const uint32_t protocolError = code % ResultProtocolErrorBase;
    // Code 219 leaves 19 and gives the "not found" text ending in " (219)", because the original
    // code is passed on, not the row's. The result is dereferenced unchecked, so the
    // ResultDeviceNotFound row must stay in the table.
    if (protocolError == 19)
        return textWithCode(*findResultText(ResultDeviceNotFound), code);
    // Shows the remainder alone: 205 without a row reads "RYX protocol: error 5".
    return QStringLiteral("RYX protocol: error %1").arg(protocolError);
}
