#include <core/util/serviceresult.h>

#include <QCoreApplication>
#include <QTranslator>
#include <QtTest>

namespace {

const QString notFound =
    QStringLiteral("Not found: No USB device connected to the USB port or port key is missing or wrong.");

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
        if (qstrcmp(context, "QObject") != 0)
            return QString();
        return QStringLiteral("<%1>").arg(QString::fromUtf8(sourceText));
    }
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
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("success") << 0u << QStringLiteral("Command was executed successfully.");
    QTest::newRow("20") << 20u << QStringLiteral("Activation failed. (20)");
    QTest::newRow("21") << 21u << QStringLiteral("Deactivation failed. (21)");
    QTest::newRow("22 same text as 21") << 22u << QStringLiteral("Deactivation failed. (22)");
    QTest::newRow("23") << 23u << QStringLiteral("Is already activated. (23)");
    QTest::newRow("24") << 24u << QStringLiteral("Is already deactivated or not available. (24)");
    QTest::newRow("25") << 25u
                        << QStringLiteral(
                               "Activation failed: another user has activated the USB port incl. device. (25)");
    QTest::newRow("26") << 26u << notFound + QStringLiteral(" (26)");
    QTest::newRow("27 untranslated") << 27u << QStringLiteral("VARA_E_UNKNOWN_ERROR (27)");
    QTest::newRow("28 untranslated") << 28u << QStringLiteral("VARA_E_SID_MISMATCH (28)");
    QTest::newRow("29") << 29u << QStringLiteral("Not found: No USB device with this VID and PID connected. (29)");
    QTest::newRow("30") << 30u << QStringLiteral("Isochronous USB devices are not supported. (30)");
    QTest::newRow("31") << 31u << QStringLiteral("RYX driver error. Contact KVX Systems GmbH support. (31)");
    QTest::newRow("32 long text without code") << 32u << deviceLimit;
    QTest::newRow("40") << 40u << QStringLiteral("No network connection to RYX or ZEQ server. (40)");
    QTest::newRow("41") << 41u
                        << QStringLiteral("Encrypted connection to RYX or ZEQ server cannot be established. (41)");
    QTest::newRow("42") << 42u << QStringLiteral("No connection to RYX service. (42)");
    QTest::newRow("43") << 43u << QStringLiteral("DNS resolution failed. (43)");
    QTest::newRow("44") << 44u << QStringLiteral("Missing rights (administrative rights required). (44)");
    QTest::newRow("45 untranslated") << 45u << QStringLiteral("VARA_E_INVALID_PARAMETER (45)");
    QTest::newRow("46 untranslated") << 46u << QStringLiteral("VARA_E_INSUFFICIENT_RESOURCES (46)");
    QTest::newRow("47") << 47u << QStringLiteral("Feature not supported (47)");
    QTest::newRow("48") << 48u << QStringLiteral("No network connection to RYX server. (48)");
    QTest::newRow("49 same text as 42") << 49u << QStringLiteral("No connection to RYX service. (49)");
    QTest::newRow("50 untranslated") << 50u << QStringLiteral("VARA_E_RETRIEVE_SID_FAILED (50)");

    QTest::newRow("1 unlisted") << 1u << QStringLiteral("Error 1");
    QTest::newRow("19 below the listed") << 19u << QStringLiteral("Error 19");
    QTest::newRow("33 gap after 32") << 33u << QStringLiteral("Error 33");
    QTest::newRow("39 gap before 40") << 39u << QStringLiteral("Error 39");
    QTest::newRow("51 after 50") << 51u << QStringLiteral("Error 51");
    QTest::newRow("199") << 199u << QStringLiteral("Error 199");
    QTest::newRow("200 protocol base alone") << 200u << QStringLiteral("Error 200");

    QTest::newRow("201 protocol error 1") << 201u << QStringLiteral("RYX protocol: error 1");
    QTest::newRow("219 no such device") << 219u << notFound + QStringLiteral(" (219)");
    QTest::newRow("419 no such device, modulo 200") << 419u << notFound + QStringLiteral(" (419)");
    QTest::newRow("401 modulo 200") << 401u << QStringLiteral("RYX protocol: error 1");
    QTest::newRow("400 modulo 200 is 0") << 400u << QStringLiteral("RYX protocol: error 0");
    QTest::newRow("largest code") << 4294967295u << QStringLiteral("RYX protocol: error 95");
}

void Tst_serviceresult::texts()
{
    QFETCH(uint, code);
    QFETCH(QString, text);
    QCOMPARE(serviceResultText(code), text);
}

void Tst_serviceresult::translation_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("message, code suffix kept") << 20u << QStringLiteral("<Activation failed.> (20)");
    QTest::newRow("success, no suffix") << 0u << QStringLiteral("<Command was executed successfully.>");
    QTest::newRow("long text, no suffix") << 32u << QStringLiteral("<%1>").arg(deviceLimit);
    QTest::newRow("untranslated identifier") << 46u << QStringLiteral("VARA_E_INSUFFICIENT_RESOURCES (46)");
    QTest::newRow("unlisted code") << 33u << QStringLiteral("Error 33");
    QTest::newRow("protocol error") << 205u << QStringLiteral("RYX protocol: error 5");
    QTest::newRow("protocol no such device") << 219u << QStringLiteral("<%1> (219)").arg(notFound);
}

void Tst_serviceresult::translation()
{
    QFETCH(uint, code);
    QFETCH(QString, text);
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    const QString result = serviceResultText(code);
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(result, text);
}

QTEST_GUILESS_MAIN(Tst_serviceresult)
#include "tst_serviceresult.moc"
