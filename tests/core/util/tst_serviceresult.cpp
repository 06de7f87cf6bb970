/*
 * Checks the text that serviceResultText() gives for a result code, first untranslated and then
 * with a translator installed. The expected texts fall into four kinds: messages, mostly followed
 * by the code in brackets, bare identifiers with the code, "Error N" for unlisted codes, and
 * protocol errors for codes above 200. The second test puts marks around whatever passes through
 * translation, which shows what stays outside it.
 */
#include <core/util/serviceresult.h>

#include <QCoreApplication>
#include <QTranslator>
#include <QtTest>

namespace {

// Shared by code 26 and the protocol error 19; the rows add the code in brackets, which is the
// only difference between them.
const QString notFound =
    QStringLiteral("Not found: No USB device connected to the USB port or port key is missing or wrong.");

// The one error message here that is expected without its code at the end.
const QString deviceLimit = QStringLiteral(
    "USB port and its connected USB device cannot be activated:\n"
    "The limit for USB devices has been reached.\n\n"
    "Deactivate another USB port to free up virtual USB ports. Afterwards, you can activate the selected USB port "
    "and USB device.\n\n"
    "Explanation:\n"
    "Each RYX or ZEQ server has a limited number of virtual USB ports. A USB device can occupy one or more of these "
    "virtual ports.\n"
    "(Compound USB devices consist of several integrated USB devices in one housing. Each integrated USB device "
    "occupies a virtual USB port.)");

// Marks every text it is asked for in the base object's context.
class MarkingTranslator : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        // For any other context a null string is returned, which makes Qt fall back to the source
        // text. A message looked up in a different context would therefore come out without marks
        // and fail the comparison.
        if (qstrcmp(context, "QObject") != 0)
            return QString();
        return QStringLiteral("<%1>").arg(QString::fromUtf8(sourceText));
    }
    // The base class counts as empty as long as no catalogue is loaded, and installTranslator()
    // returns false for an empty translator.
    bool isEmpty() const override { return false; }
};

} // namespace

class Tst_serviceresult : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void texts_data();
    void texts();
    void translation_data();
    void translation();
};

void Tst_serviceresult::texts_data()
{
    QTest::addColumn<ServiceResult>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("success") << ResultSuccess << QStringLiteral("Command was executed successfully.");
    QTest::newRow("20") << ResultActivationFailed << QStringLiteral("Activation failed. (20)");
    QTest::newRow("21") << ResultDeactivationFailed << QStringLiteral("Deactivation failed. (21)");
    // Shares its wording with 21 but has to show its own number, so the two can still be told
    // apart in a report.
    QTest::newRow("22 same text as 21") << ResultDeactivationFailed2 << QStringLiteral("Deactivation failed. (22)");
    QTest::newRow("23") << ResultAlreadyActivated << QStringLiteral("Is already activated. (23)");
    QTest::newRow("24") << ResultNotActivated << QStringLiteral("Is already deactivated or not available. (24)");
    QTest::newRow("25") << ResultDeviceInUse
                        << QStringLiteral(
                               "Activation failed: another user has activated the USB port incl. device. (25)");
    QTest::newRow("26") << ResultDeviceNotFound << notFound + QStringLiteral(" (26)");
    // Codes 27, 28, 45, 46 and 50 show an identifier in place of a sentence.
    QTest::newRow("27 untranslated") << ResultUnknownError << QStringLiteral("VARA_E_UNKNOWN_ERROR (27)");
    QTest::newRow("28 untranslated") << ResultSidMismatch << QStringLiteral("VARA_E_SID_MISMATCH (28)");
    QTest::newRow("29") << ResultVidPidNotFound
                        << QStringLiteral("Not found: No USB device with this VID and PID connected. (29)");
    QTest::newRow("30") << ResultIsochronousNotSupported
                        << QStringLiteral("Isochronous USB devices are not supported. (30)");
    QTest::newRow("31") << ResultDriverError
                        << QStringLiteral("RYX driver error. Contact KVX Systems GmbH support. (31)");
    QTest::newRow("32 long text without code") << ResultVirtualPortLimit << deviceLimit;
    QTest::newRow("40") << ResultNoConnection << QStringLiteral("No network connection to RYX or ZEQ server. (40)");
    QTest::newRow("41") << ResultNoTlsConnection
                        << QStringLiteral("Encrypted connection to RYX or ZEQ server cannot be established. (41)");
    QTest::newRow("42") << ResultNoServiceConnection << QStringLiteral("No connection to RYX service. (42)");
    QTest::newRow("43") << ResultDnsFailed << QStringLiteral("DNS resolution failed. (43)");
    QTest::newRow("44") << ResultMissingRights
                        << QStringLiteral("Missing rights (administrative rights required). (44)");
    QTest::newRow("45 untranslated") << ResultInvalidParameter << QStringLiteral("VARA_E_INVALID_PARAMETER (45)");
    QTest::newRow("46 untranslated") << ResultInsufficientResources
                                     << QStringLiteral("VARA_E_INSUFFICIENT_RESOURCES (46)");
    QTest::newRow("47") << ResultNotSupported << QStringLiteral("Feature not supported (47)");
    QTest::newRow("48") << ResultNoAnswer << QStringLiteral("No network connection to RYX server. (48)");
    QTest::newRow("49 same text as 42") << ResultServiceNoReply << QStringLiteral("No connection to RYX service. (49)");
    QTest::newRow("50 untranslated") << ResultRetrieveSidFailed << QStringLiteral("VARA_E_RETRIEVE_SID_FAILED (50)");

    QTest::newRow("1 unlisted") << ResultSettingNotStored << QStringLiteral("Error 1");
    // Unlisted codes up to and including 200 are expected as "Error N", without a second mention
    // of the number in brackets. The rows sit on both sides of the listed ranges, 20 to 32 and 40
    // to 50, to catch a boundary that is off by one.
    QTest::newRow("19 below the listed") << ServiceResult(19u) << QStringLiteral("Error 19");
    QTest::newRow("33 gap after 32") << ServiceResult(33u) << QStringLiteral("Error 33");
    QTest::newRow("39 gap before 40") << ServiceResult(39u) << QStringLiteral("Error 39");
    QTest::newRow("51 after 50") << ServiceResult(51u) << QStringLiteral("Error 51");
    QTest::newRow("199") << ServiceResult(199u) << QStringLiteral("Error 199");
    QTest::newRow("200 protocol base alone") << ServiceResult(200u) << QStringLiteral("Error 200");

    // From 201 on, the protocol error is the code modulo 200, so 201 gives error 1.
    QTest::newRow("201 protocol error 1") << protocolErrorResult(1) << QStringLiteral("RYX protocol: error 1");
    // Protocol error 19 gets the text for a missing device instead of a number. The suffix shows
    // the whole code, 219, and not the remainder.
    QTest::newRow("219 no such device") << protocolErrorResult(19) << notFound + QStringLiteral(" (219)");
    QTest::newRow("419 no such device, modulo 200") << ServiceResult(419u) << notFound + QStringLiteral(" (419)");
    QTest::newRow("401 modulo 200") << ServiceResult(401u) << QStringLiteral("RYX protocol: error 1");
    // 400 leaves the remainder 0 and still counts as a protocol error, whereas 200 itself does
    // not: the code has to be greater than 200.
    QTest::newRow("400 modulo 200 is 0") << ServiceResult(400u) << QStringLiteral("RYX protocol: error 0");
    // 4294967295 is 21474836 times 200 plus 95. The row also shows that the code is treated as
    // unsigned; as a signed number it would be -1.
    QTest::newRow("largest code") << ServiceResult(4294967295u) << QStringLiteral("RYX protocol: error 95");
}

void Tst_serviceresult::texts()
{
    QFETCH(ServiceResult, code);
    QFETCH(QString, text);
    QCOMPARE(serviceResultText(code), text);
}

void Tst_serviceresult::translation_data()
{
    QTest::addColumn<ServiceResult>("code");
    QTest::addColumn<QString>("text");

    // The code stands outside the marks: it is appended after translation, so translators see the
    // sentence without a number.
    QTest::newRow("message, code suffix kept") << ResultActivationFailed << QStringLiteral("<Activation failed.> (20)");
    QTest::newRow("success, no suffix") << ResultSuccess << QStringLiteral("<Command was executed successfully.>");
    QTest::newRow("long text, no suffix") << ResultVirtualPortLimit << QStringLiteral("<%1>").arg(deviceLimit);
    // Identifiers, "Error N" and numbered protocol errors are expected without marks, as they are
    // not translated.
    QTest::newRow("untranslated identifier") << ResultInsufficientResources
                                             << QStringLiteral("VARA_E_INSUFFICIENT_RESOURCES (46)");
    QTest::newRow("unlisted code") << ServiceResult(33u) << QStringLiteral("Error 33");
    QTest::newRow("protocol error") << protocolErrorResult(5) << QStringLiteral("RYX protocol: error 5");
    // Unlike other protocol errors, number 19 uses a translated sentence.
    QTest::newRow("protocol no such device") << protocolErrorResult(19) << QStringLiteral("<%1> (219)").arg(notFound);
}

void Tst_serviceresult::translation()
{
    QFETCH(ServiceResult, code);
    QFETCH(QString, text);
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // The text is fetched while the translator is installed, and the translator is removed before
    // the comparison, so it affects this one call only.
    const QString result = serviceResultText(code);
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(result, text);
}

// Creates the QCoreApplication that installing a translator requires, without needing a display.
QTEST_GUILESS_MAIN(Tst_serviceresult)
#include "tst_serviceresult.moc"
