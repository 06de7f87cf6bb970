/*
 * Saves the options dialog against a service double and checks both what is sent to the service
 * and what ends up in the settings files. Most tests follow one path: write settings, build the
 * dialog so that it loads them, change something, save, then compare the recorded changes or the
 * stored values. The rig with its service and sandbox is shared by the whole run, and the
 * manager's overrides are global to the process, so init() and cleanup() put both back around the
 * tests. The warning test has to stay last.
 */
#include "optionsfixture.h"

#include <manager/src/coptionsdlg.h>
#include <manager/src/csearchsettings.h>
#include <manager/src/managerseams.h>
#include <manager/src/webproxysettings.h>

#include <tests/support/storerig.h>

#include <core/net/proxyinfo.h>
#include <core/util/storedsecret.h>

#include <QApplication>
#include <QMessageBox>
#include <QtTest>

using namespace OptionsFixture;

namespace {

const QString Org = QLatin1String(SettingsKeys::organization);
const QString App = QLatin1String(SettingsKeys::managerApplication);

// "key type" per change, "-key" for a removal.
QStringList describe(const QList<LocalPayloadCodec::StoredProperty> &changes)
{
    // Values are left out on purpose of the comparison: key, type and order are what the expected
    // lists fix. A bool stored under options/proxy gives "options/proxy bool", and a removed array
    // gives "-options/mcAddresses".
    QStringList lines;
    for (const LocalPayloadCodec::StoredProperty &change : changes) {
        lines.append(change.remove ? QLatin1Char('-') + change.key
                                   : change.key + QLatin1Char(' ') + QString::fromLatin1(change.value.typeName()));
    }
    return lines;
}

// Opens the settings anew on each call and reads below the options group, so name is given without
// that prefix. A missing key yields an invalid QVariant, which toInt() turns into 0.
QVariant systemOption(const char *name)
{
    QSettings settings(QSettings::SystemScope, Org, App);
    return settings.value(QStringLiteral("options/") + QLatin1String(name));
}

} // namespace

// Qt Test runs the slots in the order of their declaration and calls init() and cleanup() around
// each data row, not just once per test function. A new test belongs above warning().
class Tst_optionssave : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void administrator();
    void otherUser_data();
    void otherUser();
    void hotkeyRows();
    void hotkeysKeptWithoutPage();
    void removedDevices_data();
    void removedDevices();
    void proxyFields_data();
    void proxyFields();
    void secretRoundTrip_data();
    void secretRoundTrip();
    // Last: a missing service starts the store channel's back-off.
    void warning_data();
    void warning();

private:
    // Started once in initTestCase() and kept for the whole run, so whatever a test changes on it
    // must be undone in cleanup().
    StoreRig m_rig;
};

void Tst_optionssave::initTestCase()
{
    QString error;
    // A failure here makes Qt Test skip the test functions, so none of them runs with a rig that
    // did not start.
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

// Resets the process-wide overrides. Without this the "wayland" name from hotkeysKeptWithoutPage()
// would still apply in later tests; std::nullopt drops it.
void Tst_optionssave::init()
{
    ManagerSeams::setAdministrator(true);
    ManagerSeams::setPlatformName(std::nullopt);
    ManagerSeams::setSystemTrayAvailable(true);
    ManagerSeams::setLocalAddresses(QList<QHostAddress>{});
    // searchSettings() hands out a reference to shared state, so assigning a fresh object clears
    // what an earlier dialog left in it.
    searchSettings() = CSearchSettings();
}

// Also runs after a failed or skipped row, which is why the undoing is done here and not at the
// end of a test. It reverts the three things warning() does: the unwritable file, the refusing
// answer and the stopped service.
void Tst_optionssave::cleanup()
{
    m_rig.restoreSystemFile();
    m_rig.service.setStoreResult(ResultSuccess);
    (void)m_rig.service.resume();
    // The store channel has read its port already.
    m_rig.sandbox.clear();
}

// Checks the complete list of changes that one save by an administrator sends, in order. A new
// option in the save has to be added to the list at the position where it is written.
void Tst_optionssave::administrator()
{
    COptionsDlg dialog;
    fillForAdministrator(dialog);
    // A failing QCOMPARE in the inner lambda leaves just that lambda, so the comparison with the
    // list below still runs.
    const QStringList changes = describe(m_rig.changesDuring([&] {
        QCOMPARE(warningDuring([&] { dialog.save(); }), QString());
    }));
    // An array is sent as a removal, its entries and then its size. The removal keeps old entries
    // from surviving when the new list is shorter. Two addresses make six lines here: the removal,
    // two values for each address and the size; the single range makes five. The types count as
    // well: proxyUser goes out as QString, but RYXProxyUser as QByteArray.
    const QStringList golden = {
        QStringLiteral("options/updateCheck bool"),
        QStringLiteral("options/proxy bool"),
        QStringLiteral("options/proxyAddr QString"),
        QStringLiteral("options/proxyPort int"),
        QStringLiteral("options/proxyUser QString"),
        QStringLiteral("options/proxyPass QByteArray"),
        QStringLiteral("options/autoRefresh bool"),
        QStringLiteral("options/autoRefreshValue int"),
        QStringLiteral("options/mcSearch bool"),
        QStringLiteral("options/ipRangeSearch bool"),
        QStringLiteral("options/globalSelectionList bool"),
        QStringLiteral("options/ipProtocolSupport uint"),
        QStringLiteral("options/dnsPreferIPv6 bool"),
        QStringLiteral("options/usbstorOptimizationMode uint"),
        QStringLiteral("options/certVerification bool"),
        QStringLiteral("options/usbPortDisplayMode int"),
        QStringLiteral("options/RYXProxyType int"),
        QStringLiteral("options/RYXProxyHost QString"),
        QStringLiteral("options/RYXProxyPort uint"),
        QStringLiteral("options/RYXProxyUser QByteArray"),
        QStringLiteral("options/RYXProxyPass QByteArray"),
        QStringLiteral("options/RYXProxyExceptions QString"),
        QStringLiteral("options/showConTimeoutWarning bool"),
        QStringLiteral("options/trayicon messages/pluggedInPeriod/enabled bool"),
        QStringLiteral("options/trayicon messages/pluggedInPeriod/value int"),
        QStringLiteral("-options/mcAddresses"),
        QStringLiteral("options/mcAddresses/1/addr QString"),
        QStringLiteral("options/mcAddresses/1/enabled bool"),
        QStringLiteral("options/mcAddresses/2/addr QString"),
        QStringLiteral("options/mcAddresses/2/enabled bool"),
        QStringLiteral("options/mcAddresses/__endarray_size__ int"),
        QStringLiteral("-options/ipRanges"),
        QStringLiteral("options/ipRanges/1/start QString"),
        QStringLiteral("options/ipRanges/1/end QString"),
        QStringLiteral("options/ipRanges/1/enabled bool"),
        QStringLiteral("options/ipRanges/__endarray_size__ int"),
        QStringLiteral("options/showFqdn bool"),
    };
    QCOMPARE(changes, golden);
}

// With the global list the hotkeys live in the user's .conf file, otherwise in the .ini file
// beside it.
void Tst_optionssave::otherUser_data()
{
    QTest::addColumn<bool>("globalList");
    QTest::addColumn<QString>("hotkeyFile");
    QTest::newRow("global list") << true << QStringLiteral(".conf");
    QTest::newRow("list of his own") << false << QStringLiteral(".ini");
}

// A user without administrator rights must not send anything to the service. His save goes to
// files of his own, and the system settings stay without showFqdn.
void Tst_optionssave::otherUser()
{
    QFETCH(bool, globalList);
    QFETCH(QString, hotkeyFile);

    ManagerSeams::setAdministrator(false);
    writeOptions({{QLatin1String(SettingsKeys::globalSelectionList), globalList}});
    // On Unix these two formats differ in the file they open: NativeFormat uses .conf and
    // IniFormat uses .ini. That must agree with the hotkeyFile column.
    const QSettings::Format format = globalList ? QSettings::NativeFormat : QSettings::IniFormat;
    writeHotkeys(format, oneHotkey());

    COptionsDlg dialog;
    // The one hotkey shows up only if the dialog read the same file that was written above.
    QCOMPARE(dialog.m_hotkeyTW->topLevelItemCount(), 1);
    dialog.setShowHostNames(true);
    QCOMPARE(describe(m_rig.changesDuring([&] { dialog.save(); })), QStringList());

    const QString base = m_rig.sandbox.userDir() + QLatin1Char('/') + Org + QLatin1Char('/') + App;
    // showFqdn is expected in the .conf file for both rows; just the hotkeys change their place
    // with the list mode. A .conf file has INI syntax, so it can be opened by path as IniFormat.
    QSettings user(base + QStringLiteral(".conf"), QSettings::IniFormat);
    QCOMPARE(user.value(QStringLiteral("options/showFqdn")), QVariant(true));
    QSettings hotkeys(base + hotkeyFile, QSettings::IniFormat);
    QCOMPARE(hotkeys.value(QStringLiteral("hotkeys/size")).toInt(), 1);
    QCOMPARE(hotkeys.value(QStringLiteral("hotkeys/1/host")).toString(), QStringLiteral("192.168.0.10"));
    QVERIFY(!QSettings(QSettings::SystemScope, Org, App).contains(QStringLiteral("options/showFqdn")));
}

// Rows without a usable key are shown but not stored. Of h1 to h4, h2 has an empty sequence and h3
// an unknown key name, so the save keeps h1 and h4 and numbers them anew: h4 moves from entry 4 to
// entry 2.
void Tst_optionssave::hotkeyRows()
{
    const QVariant empty = QVariant::fromValue(QKeySequence());
    writeHotkeys(QSettings::NativeFormat,
                 {{QStringLiteral("h1"), 1, 1, QVariant::fromValue(QKeySequence(QStringLiteral("Ctrl+F1")))},
                  {QStringLiteral("h2"), 2, 1, empty},
                  // A text that names no key: its row shows an empty sequence.
                  {QStringLiteral("h3"), 3, 1, QStringLiteral("NoSuchKey")},
                  {QStringLiteral("h4"), 4, 0, QVariant::fromValue(QKeySequence(QStringLiteral("Ctrl+F4")))}});
    COptionsDlg dialog;
    QCOMPARE(dialog.m_hotkeyTW->topLevelItemCount(), 4);
    dialog.save();

    QSettings settings(QSettings::UserScope, Org, App);
    QCOMPARE(settings.value(QStringLiteral("hotkeys/size")).toInt(), 2);
    QCOMPARE(settings.value(QStringLiteral("hotkeys/1/host")).toString(), QStringLiteral("h1"));
    QCOMPARE(settings.value(QStringLiteral("hotkeys/2/host")).toString(), QStringLiteral("h4"));
    // This is the slot of h4, not its position, so it stays 4 while the entry number becomes 2.
    QCOMPARE(settings.value(QStringLiteral("hotkeys/2/slot")).toInt(), 4);
    QCOMPARE(settings.value(QStringLiteral("hotkeys/2/action")).toInt(), 0);
    QCOMPARE(settings.value(QStringLiteral("hotkeys/2/shortcut")).value<QKeySequence>(),
             QKeySequence(QStringLiteral("Ctrl+F4")));
    // Four entries were stored before the save, so a leftover third one would show that the old
    // array was not cleared.
    QVERIFY(!settings.contains(QStringLiteral("hotkeys/3/host")));
}

// Under Wayland the dialog has no hotkey list: a save there must not wipe
// the hotkeys the user set up under X11.
void Tst_optionssave::hotkeysKeptWithoutPage()
{
    writeHotkeys(QSettings::NativeFormat,
                 {{QStringLiteral("h1"), 1, 1, QVariant::fromValue(QKeySequence(QStringLiteral("Ctrl+F1")))}});
    // Has to be set before the dialog is built, because the dialog decides then whether it gets a
    // hotkey list.
    ManagerSeams::setPlatformName(QStringLiteral("wayland"));
    COptionsDlg dialog;
    dialog.save();

    QSettings settings(QSettings::UserScope, Org, App);
    QCOMPARE(settings.value(QStringLiteral("hotkeys/size")).toInt(), 1);
    QCOMPARE(settings.value(QStringLiteral("hotkeys/1/shortcut")).value<QKeySequence>(),
             QKeySequence(QStringLiteral("Ctrl+F1")));
}

// The frames column holds the autoConnect changes that the save may send. When A is removed the
// whole array is rewritten with C as entry 1; without a removal nothing about autoConnect may be
// sent.
void Tst_optionssave::removedDevices_data()
{
    QTest::addColumn<bool>("userRemovesA");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("frames");
    // Another store (the service) drops B while the dialog is open.
    QTest::newRow("user removes A")
        << true << QStringList{QStringLiteral("C3")}
        << QStringList{QStringLiteral("-options/autoConnect"), QStringLiteral("options/autoConnect/1/vendorId int"),
                       QStringLiteral("options/autoConnect/1/productId int"),
                       QStringLiteral("options/autoConnect/1/serialNumber QString"),
                       QStringLiteral("options/autoConnect/1/manufacturer QString"),
                       QStringLiteral("options/autoConnect/1/product QString"),
                       QStringLiteral("options/autoConnect/__endarray_size__ int")};
    // The dialog still lists A, B and C here. Sending that list would bring B back, so the
    // expected result is silence and an untouched store with A and C.
    QTest::newRow("no removal") << false << QStringList{QStringLiteral("A1"), QStringLiteral("C3")} << QStringList();
}

// A save must apply the user's removals to the current store and not write back the list the
// dialog loaded. In the first row the dialog loads A, B, C, the store shrinks to A, C, the user
// removes A, and C alone remains.
void Tst_optionssave::removedDevices()
{
    QFETCH(bool, userRemovesA);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, frames);

    const Device a{1, 1, QStringLiteral("A1"), QStringLiteral("Maker"), QStringLiteral("Thing")};
    const Device b{2, 2, QStringLiteral("B2"), QString(), QString()};
    const Device c{3, 3, QStringLiteral("C3"), QString(), QStringLiteral("Other")};
    writeDevices({a, b, c});
    COptionsDlg dialog;
    QCOMPARE(dialog.m_devAutoConTW->topLevelItemCount(), 3);
    // This write comes after the dialog has loaded its rows, which makes the dialog's list out of
    // date.
    writeDevices({a, c});
    if (userRemovesA) {
        // The remove button works on the current item, and row 0 is A because the devices were
        // written in that order.
        dialog.m_devAutoConTW->setCurrentItem(dialog.m_devAutoConTW->topLevelItem(0));
        dialog.m_removeDevAutoConButton->click();
    }
    QStringList changes = describe(m_rig.changesDuring([&] { dialog.save(); }));
    // The save sends the other options too; they are checked in administrator() and would only
    // hide the lines of interest here.
    changes.removeIf([](const QString &line) { return !line.contains(QLatin1String("autoConnect")); });
    QCOMPARE(changes, frames);
    QCOMPARE(storedSerialNumbers(), stored);
}

// Each row gives the stored options, what the fields must show after loading, and the type that a
// save without edits must leave behind.
void Tst_optionssave::proxyFields_data()
{
    QTest::addColumn<QVariantMap>("options");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("savedType");

    const QString user = QLatin1String(SettingsKeys::RYXProxyUser);
    const QString pass = QLatin1String(SettingsKeys::RYXProxyPass);
    const QString type = QLatin1String(SettingsKeys::RYXProxyType);
    const QString port = QLatin1String(SettingsKeys::RYXProxyPort);
    QTest::newRow("encrypted user and password")
        << QVariantMap{{type, 5}, {port, 1080}, {user, storedSecretValue(QStringLiteral("sam"))},
                       {pass, storedSecretValue(QStringLiteral("p@ss word"))}}
        << true << QStringLiteral("1080") << QStringLiteral("sam") << QStringLiteral("p@ss word") << 5;
    // A user name or password stored as plain text must load just like an encrypted one.
    QTest::newRow("plain-text password")
        << QVariantMap{{type, 5}, {port, 1080}, {user, QStringLiteral("sam")}, {pass, QStringLiteral("plain")}}
        << true << QStringLiteral("1080") << QStringLiteral("sam") << QStringLiteral("plain") << 5;
    // Type 4 leaves the box unchecked although the port is still loaded. Saving then stores 0, so
    // the 4 does not survive a save.
    QTest::newRow("SOCKS4 is not offered") << QVariantMap{{type, 4}, {port, 1080}} << false << QStringLiteral("1080")
                                           << QString() << QString() << 0;
    // Port 0 is shown as an empty field, not as "0", while the box stays checked.
    QTest::newRow("port 0") << QVariantMap{{type, 5}, {port, 0}} << true << QString() << QString() << QString() << 5;
}

void Tst_optionssave::proxyFields()
{
    QFETCH(QVariantMap, options);
    QFETCH(bool, checked);
    QFETCH(QString, port);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, savedType);

    writeOptions(options);
    COptionsDlg dialog;
    dialog.loadRYXProxySettings();
    QCOMPARE(dialog.m_RYXProxyCB->isChecked(), checked);
    // The host field must follow the check box after loading too, not just after a click.
    QCOMPARE(dialog.m_RYXProxyHostLE->isEnabled(), checked);
    QCOMPARE(dialog.m_RYXProxyPortLE->text(), port);
    QCOMPARE(dialog.m_RYXProxyUserLE->text(), user);
    QCOMPARE(dialog.m_RYXProxyPassLE->text(), password);
    dialog.save();
    QCOMPARE(systemOption(SettingsKeys::RYXProxyType).toInt(), savedType);
}

// The first text holds characters outside ASCII, so a wrong encoding on the way out or back
// changes it. The second covers a secret with no characters.
void Tst_optionssave::secretRoundTrip_data()
{
    QTest::addColumn<QString>("secret");
    QTest::newRow("text") << QStringLiteral("s3cret äöü");
    QTest::newRow("empty") << QString();
}

// Stores secrets through one dialog and reads them back on three ways: a new dialog,
// loadWebProxySettings() and proxyInfoForServer().
void Tst_optionssave::secretRoundTrip()
{
    QFETCH(QString, secret);

    {
        // This dialog is destroyed before the next one is built, so the values found later come
        // from the store and not from its fields.
        COptionsDlg dialog;
        WEB_PROXY_SETTINGS proxy;
        proxy.enabled = true;
        proxy.password = secret;
        dialog.setWebProxySettings(proxy);
        dialog.m_RYXProxyCB->setChecked(true);
        dialog.m_RYXProxyHostLE->setText(QStringLiteral("socks.example.com"));
        dialog.m_RYXProxyPortLE->setText(QStringLiteral("1080"));
        dialog.m_RYXProxyUserLE->setText(secret);
        // The doubled text makes the password differ from the user name, so the "text" row would
        // notice if the two were swapped.
        dialog.m_RYXProxyPassLE->setText(secret + secret);
        dialog.save();
    }
    COptionsDlg dialog;
    dialog.loadRYXProxySettings();
    QCOMPARE(dialog.m_RYXProxyUserLE->text(), secret);
    QCOMPARE(dialog.m_RYXProxyPassLE->text(), secret + secret);
    QCOMPARE(loadWebProxySettings().password, secret);
    const std::unique_ptr<PROXY_INFO> info = proxyInfoForServer(QHostAddress(QStringLiteral("192.168.0.10")));
    QCOMPARE(info->type, PROXY_INFO::Socks5);
    // The proxy info carries bytes in the local 8-bit encoding, so they are decoded the same way
    // before the comparison.
    QCOMPARE(QString::fromLocal8Bit(info->user), secret);
    QCOMPARE(QString::fromLocal8Bit(info->password), secret + secret);
}

// A warning is due when neither way works. A missing service alone is no reason to warn: with a
// writable file the save falls back to writing it directly.
void Tst_optionssave::warning_data()
{
    QTest::addColumn<int>("answer"); // -1: no service
    QTest::addColumn<bool>("localWritable");
    QTest::addColumn<bool>("warned");
    QTest::newRow("service refuses, file unwritable") << int(ResultMissingRights) << false << true;
    QTest::newRow("no service, file unwritable") << -1 << false << true;
    QTest::newRow("no service, file writable") << -1 << true << false;
}

void Tst_optionssave::warning()
{
    QFETCH(int, answer);
    QFETCH(bool, localWritable);
    QFETCH(bool, warned);

    // The rows that expect a warning depend on the direct write failing. Where that can't be
    // arranged they are skipped instead of reporting a false failure.
    if (!localWritable && !m_rig.makeSystemFileUnwritable())
        QSKIP("cannot make the system settings file unwritable here");
    if (answer == -1)
        m_rig.service.stop();
    else
        m_rig.service.setStoreResult(ServiceResult(answer));

    COptionsDlg dialog;
    // 77 differs from the form's default of 20, so finding it in the system settings later proves
    // that this save wrote it.
    dialog.m_autoRefreshEdit->setValue(77);
    QElapsedTimer timer;
    timer.start();
    const QString text = warningDuring([&] { dialog.save(); });
    // The save runs while the user waits, so a service that is gone must not hold it up for five
    // seconds or more.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(text,
             warned ? App + QStringLiteral("|The options could not be saved for all users. The RYX service is not "
                                           "reachable or refused the change.")
                    : QString());
    // Checked just for the writable row; in the others the value has no place to go.
    if (localWritable)
        QCOMPARE(systemOption(SettingsKeys::autoRefreshValue).toInt(), 77);
}

QTEST_MAIN(Tst_optionssave)
#include "tst_optionssave.moc"
