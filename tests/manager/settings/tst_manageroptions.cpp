/*
 * Checks the functions that turn stored manager options and the system locale into usable values,
 * mainly what they make of absent, empty and odd input. The option tests write a raw value with
 * setSystem() and then call the reading function, which has to find it in the system-scope
 * settings. The sandbox is cleared after each row, so a row that stores nothing really sees an
 * absent key. The file has its own main() because the locale must be fixed before Qt reads it.
 */
#include <manager/src/languagecode.h>
#include <manager/src/manageroptions.h>

#include <core/util/settingskeys.h>

#include <tests/support/testsettings.h>

#include <QCoreApplication>
#include <QtTest>

class Tst_manageroptions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void languageCode_data();
    void languageCode();
    void systemLanguageWithoutCode();
    void updatePath_data();
    void updatePath();
    void ignoredSslErrors();
    void portDisplayMode_data();
    void portDisplayMode();

private:
    void setSystem(const QString &key, const QVariant &value);

    TestSettingsSandbox m_sandbox;
};

void Tst_manageroptions::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(SettingsKeys::organization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsKeys::managerApplication));
}

void Tst_manageroptions::cleanup()
{
    m_sandbox.clear();
}

// An invalid QVariant stands for an absent key and removes it. QVariant(QString()) is valid and is
// stored, which lets the rows tell an empty option from a missing one.
void Tst_manageroptions::setSystem(const QString &key, const QVariant &value)
{
    QSettings system(QSettings::SystemScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
    if (value.isValid())
        system.setValue(key, value);
    else
        system.remove(key);
}

void Tst_manageroptions::languageCode_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("code");
    QTest::newRow("Chinese in Taiwan") << QLocale(QLocale::Chinese, QLocale::Taiwan) << QStringLiteral("zh_TW");
    // The territory counts for Chinese: Taiwan gets zh_TW, Hong Kong zh_CN. In the Swiss row below
    // it makes no difference.
    QTest::newRow("Chinese in Hong Kong") << QLocale(QLocale::Chinese, QLocale::HongKong) << QStringLiteral("zh_CN");
    // The expected code is kr and not ko, the ISO 639 code for Korean.
    QTest::newRow("Korean is kr") << QLocale(QLocale::Korean, QLocale::SouthKorea) << QStringLiteral("kr");
    // The function reports a missing code as an empty string; falling back to English is left to
    // systemLanguageCode(), tested below.
    QTest::newRow("Dutch has none") << QLocale(QLocale::Dutch, QLocale::Netherlands) << QString();
    QTest::newRow("Swiss German") << QLocale(QLocale::German, QLocale::Switzerland) << QStringLiteral("de");
}

void Tst_manageroptions::languageCode()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, code);
    QCOMPARE(languageCodeFromLocale(locale), code);
}

// main() makes the system locale Dutch, which has no code.
void Tst_manageroptions::systemLanguageWithoutCode()
{
    // Makes sure that the setting from main() took effect. On an English system the next check
    // would pass without any fallback.
    QCOMPARE(QLocale::system().language(), QLocale::Dutch);
    QCOMPARE(systemLanguageCode(), QStringLiteral("en"));
}

void Tst_manageroptions::updatePath_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("path");
    // Only a missing key gives the default path. An empty one gives the bare "/", and in the other
    // rows a slash is added at either end just where it is missing.
    QTest::newRow("absent") << QVariant() << QStringLiteral("/download/tools/");
    QTest::newRow("empty") << QVariant(QString()) << QStringLiteral("/");
    QTest::newRow("no slash") << QVariant(QStringLiteral("x")) << QStringLiteral("/x/");
    QTest::newRow("leading slash") << QVariant(QStringLiteral("/x")) << QStringLiteral("/x/");
    QTest::newRow("trailing slash") << QVariant(QStringLiteral("x/")) << QStringLiteral("/x/");
    QTest::newRow("both slashes") << QVariant(QStringLiteral("/x/")) << QStringLiteral("/x/");
}

void Tst_manageroptions::updatePath()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, path);
    setSystem(QStringLiteral("updatePath"), stored);
    QCOMPARE(updatePathOption(), path);
    QCOMPARE(updateFilePath(), path + QStringLiteral("kvxryxmanager-version2"));
}

// The list is separated by commas, and pieces that are no number are dropped: "11,a,,13" gives 11
// and 13, with no 0 for "a" or for the empty piece. A missing key gives an empty list.
void Tst_manageroptions::ignoredSslErrors()
{
    QVERIFY(ignoredUpdateSslErrors().isEmpty());
    setSystem(QStringLiteral("updateIgnoreSslError"), QStringLiteral("11,a,,13"));
    QCOMPARE(ignoredUpdateSslErrors(), (QList<int>{11, 13}));
}

void Tst_manageroptions::portDisplayMode_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("allPorts");
    QTest::newRow("absent: only ports with devices") << QVariant() << false;
    QTest::newRow("0: every port") << QVariant(0u) << true;
    QTest::newRow("1: only ports with devices") << QVariant(1u) << false;
    // 256 is 0x100, so the result depends on the low byte alone: it counts as 0 and shows every
    // port.
    QTest::newRow("256: its low byte is 0") << QVariant(256u) << true;
}

void Tst_manageroptions::portDisplayMode()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, allPorts);
    setSystem(QStringLiteral("options/usbPortDisplayMode"), stored);
    // True means that all ports are shown, which is the stored value 0; the flag is thus the
    // reverse of the number.
    QCOMPARE(usbPortDisplayMode(), allPorts);
}

// Stands in for the QTest main macro, which leaves no place to set the environment ahead of the
// application object. LC_ALL takes precedence over LANG and the other LC_ variables, so the user's
// own locale does not matter.
int main(int argc, char *argv[])
{
    // Read once, when the system locale is first asked for.
    qputenv("LC_ALL", "nl_NL.UTF-8");
    QCoreApplication app(argc, argv);
    Tst_manageroptions test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_manageroptions.moc"
