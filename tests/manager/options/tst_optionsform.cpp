/*
 * Pins down the bare options form and two text helpers without involving the dialog class that
 * fills the form. The form tests each build a QDialog of their own, run setupUi on it and inspect
 * the result, so no widget state passes from one test to another. One of them looks controls up by
 * object name and class, the other reads the values that the form has before any code touches it.
 * The hexadecimal tests need no widget at all; they compare returned strings.
 */
#include <manager/src/cmctreewidget.h>
#include <manager/src/crangestreewidget.h>
#include <manager/src/rowtexts.h>

#include "ui_optionsdlg.h"

#include <QtTest>

class Tst_optionsform : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void objectNames_data();
    void objectNames();
    void defaults();
    void hexTexts_data();
    void hexTexts();
};

void Tst_optionsform::initTestCase()
{
    // The dialog does this; the bare form here has nobody else to.
    Q_INIT_RESOURCE(optionsdlg);
    // Qt needs this by-hand registration when resources sit in a static library. It has to run
    // before the first setupUi, which loads the icons while it builds the form; a missing resource
    // raises no error there and would first show up in the icon checks of defaults().
    Q_INIT_RESOURCE(devicelist);
}

void Tst_optionsform::objectNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    // Every control that the dialog, its save, the selection-list dialog and
    // the main window look up.
    const QList<QPair<const char *, const char *>> controls = {
        {"m_tabWidget", "QTabWidget"},
        {"m_okButton", "QPushButton"},
        {"m_cancelButton", "QPushButton"},
        {"m_searchTab", "QWidget"},
        {"m_generalTab", "QWidget"},
        {"m_autoTab", "QWidget"},
        {"m_selectionListTab", "QWidget"},
        {"m_securityTab", "QWidget"},
        {"m_hotkeyTab", "QWidget"},
        {"m_searchDescriptionLabel", "QLabel"},
        {"m_mcGroupBox", "QGroupBox"},
        {"m_mcTreeWidget", "CMcTreeWidget"},
        {"m_rangesGroupBox", "QGroupBox"},
        {"m_rangesTreeWidget", "CRangesTreeWidget"},
        {"m_addIpRangeButton", "QToolButton"},
        {"m_removeIpRangeButton", "QToolButton"},
        {"m_langGroupBox", "QGroupBox"},
        {"m_langComboBox", "QComboBox"},
        {"m_trayIconGroupBox", "QGroupBox"},
        {"m_trayIconDescriptionLabel", "QLabel"},
        {"m_pluggedInPeriodCheckBox", "QCheckBox"},
        {"m_pluggedInPeriodSpinBox", "QSpinBox"},
        {"m_showConTimeoutMsgCheckBox", "QCheckBox"},
        {"m_updateGroupBox", "QGroupBox"},
        {"m_updateCheckBox", "QCheckBox"},
        {"m_proxyCheckBox", "QCheckBox"},
        {"m_proxyAddrEdit", "QLineEdit"},
        {"m_proxyPortLabel", "QLabel"},
        {"m_proxyPortEdit", "QLineEdit"},
        {"m_proxyUserLabel", "QLabel"},
        {"m_proxyUserEdit", "QLineEdit"},
        {"m_proxyPassLabel", "QLabel"},
        {"m_proxyPassEdit", "QLineEdit"},
        {"m_ipProtSupGroupBox", "QGroupBox"},
        {"m_ipv4RB", "QRadioButton"},
        {"m_ipv6RB", "QRadioButton"},
        {"m_ipv4_and_ipv6RB", "QRadioButton"},
        {"m_dnsGroupBox", "QGroupBox"},
        {"m_dnsPrefProtLabel", "QLabel"},
        {"m_dnsPreferIPv4RB", "QRadioButton"},
        {"m_dnsPreferIPv6RB", "QRadioButton"},
        {"m_usbstorOptGroupBox", "QGroupBox"},
        {"m_usbstorOptNoneRB", "QRadioButton"},
        {"m_usbstorOptStandardRB", "QRadioButton"},
        {"m_usbstorOptSpeedRB", "QRadioButton"},
        {"m_autoStartGroupBox", "QGroupBox"},
        {"m_autoStartDescriptionLabel", "QLabel"},
        {"m_autoStartCheckBox", "QCheckBox"},
        {"m_devAutoConGroupBox", "QGroupBox"},
        {"m_devAutoConTW", "QTreeWidget"},
        {"m_removeDevAutoConButton", "QToolButton"},
        {"m_listModeGroupBox", "QGroupBox"},
        {"m_globalSelectionListButton", "QRadioButton"},
        {"m_userSelectionListButton", "QRadioButton"},
        {"m_USBPortsViewModeGB", "QGroupBox"},
        {"m_USBPortsViewModeShowAllRB", "QRadioButton"},
        {"m_USBPortsViewModeShowAttachedRB", "QRadioButton"},
        {"m_autoRefreshGroupBox", "QGroupBox"},
        {"m_autoRefreshLabel", "QLabel"},
        {"m_autoRefreshEdit", "QSpinBox"},
        {"m_displayGroupBox", "QGroupBox"},
        {"m_displayIpAddressButton", "QRadioButton"},
        {"m_displayHostnameButton", "QRadioButton"},
        {"m_previewLabel", "QLabel"},
        {"frame", "QFrame"},
        {"m_previewIconLabel", "QLabel"},
        {"m_previewHostLabel", "QLabel"},
        {"m_enhancedSecurityGroupBox", "QGroupBox"},
        {"m_certificateVerificationCheckBox", "QCheckBox"},
        {"m_RYXProxyGroupBox", "QGroupBox"},
        {"m_RYXProxyCB", "QCheckBox"},
        {"m_RYXProxyHostLE", "QLineEdit"},
        {"m_RYXProxyPortLabel", "QLabel"},
        {"m_RYXProxyPortLE", "QLineEdit"},
        {"m_RYXProxyUserLabel", "QLabel"},
        {"m_RYXProxyUserLE", "QLineEdit"},
        {"m_RYXProxyPassLabel", "QLabel"},
        {"m_RYXProxyPassLE", "QLineEdit"},
        {"m_RYXProxyExceptionsLabel", "QLabel"},
        {"m_RYXProxyExceptionsLE", "QLineEdit"},
        {"m_RYXProxyExceptionsExample", "QLabel"},
        {"m_hotkeyTW", "QTreeWidget"},
        {"m_removeHotkeyButton", "QToolButton"},
    };
    // The control's name is also the row tag, so a failure names the control, and one row can be
    // run alone, for example with objectNames:m_okButton as the argument.
    for (const auto &[name, className] : controls)
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(className);
}

// findChild searches the whole widget tree, so a control may move to another group box or page
// without failing its row. The class must match exactly, because metaObject() reports the most
// derived class: a plain QTreeWidget in the place of m_mcTreeWidget fails, since "CMcTreeWidget"
// is expected.
void Tst_optionsform::objectNames()
{
    QFETCH(QString, name);
    QFETCH(QString, className);

    QDialog dialog;
    Ui::OptionsDlg form;
    form.setupUi(&dialog);
    QWidget *widget = dialog.findChild<QWidget *>(name);
    // QVERIFY2 leaves the function on failure, which keeps the next line from using a null
    // pointer.
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
}

void Tst_optionsform::defaults()
{
    QDialog dialog;
    // The form holds bare pointers. The widgets belong to the dialog through their parents and go
    // away with it, so form must not be used after dialog is gone.
    Ui::OptionsDlg form;
    form.setupUi(&dialog);

    QCOMPARE(dialog.objectName(), QStringLiteral("OptionsDlg"));
    QCOMPARE(form.m_tabWidget->count(), 6);
    // The index and the page are checked separately: index 1 is the second tab, and it has to be
    // the general one. Moving a tab in the form breaks one of the two checks.
    QCOMPARE(form.m_tabWidget->currentIndex(), 1);
    QCOMPARE(form.m_tabWidget->currentWidget(), form.m_generalTab);
    const QList<QWidget *> pages = {form.m_searchTab, form.m_generalTab, form.m_autoTab,
                                    form.m_selectionListTab, form.m_securityTab, form.m_hotkeyTab};
    // The count of 6 was checked above and the list has six pages, so this loop covers the full
    // tab order.
    for (int i = 0; i < pages.size(); ++i)
        QCOMPARE(form.m_tabWidget->widget(i), pages.at(i));

    QVERIFY(form.m_ipv4RB->isChecked());
    QVERIFY(form.m_dnsPreferIPv4RB->isChecked());
    QVERIFY(form.m_usbstorOptStandardRB->isChecked());
    QVERIFY(form.m_globalSelectionListButton->isChecked());
    QVERIFY(form.m_displayHostnameButton->isChecked());
    // A checkable QGroupBox disables its contents when it is unchecked, so these three sections
    // start out usable.
    for (QGroupBox *group : {form.m_mcGroupBox, form.m_rangesGroupBox, form.m_autoRefreshGroupBox}) {
        QVERIFY2(group->isCheckable() && group->isChecked(), qPrintable(group->objectName()));
    }
    // QSpinBox clamps silently: with the range 2 to 120, setValue(1) would show 2 and
    // setValue(500) would show 120. A changed limit therefore alters loaded values without any
    // error.
    QCOMPARE(form.m_pluggedInPeriodSpinBox->value(), 10);
    QCOMPARE(form.m_pluggedInPeriodSpinBox->minimum(), 2);
    QCOMPARE(form.m_pluggedInPeriodSpinBox->maximum(), 120);
    QCOMPARE(form.m_autoRefreshEdit->value(), 20);
    QCOMPARE(form.m_autoRefreshEdit->minimum(), 1);
    QCOMPARE(form.m_autoRefreshEdit->maximum(), 6000);
    // Five characters are just enough for the highest port number, 65535.
    QCOMPARE(form.m_proxyPortEdit->maxLength(), 5);
    QCOMPARE(form.m_RYXProxyPortLE->maxLength(), 5);
    QCOMPARE(form.m_proxyPassEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(form.m_RYXProxyPassLE->echoMode(), QLineEdit::Password);
    // The icons come from the library's own resources.
    QVERIFY(!form.m_addIpRangeButton->icon().isNull());
    QVERIFY(!form.m_removeHotkeyButton->icon().isNull());
    QVERIFY(!form.m_previewIconLabel->pixmap().isNull());
}

// The digits column picks the helper, 2 for a byte and 4 for a 16-bit word, so one table serves
// both.
void Tst_optionsform::hexTexts_data()
{
    QTest::addColumn<int>("digits");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("parentheses");
    QTest::addColumn<QString>("text");
    QTest::newRow("byte alone") << 2 << 0x0a << false << QStringLiteral("0x0a");
    // The text in parentheses starts with a space, so it can be appended straight to a name.
    QTest::newRow("byte behind a name") << 2 << 0xff << true << QStringLiteral(" (0xff)");
    QTest::newRow("word alone, padded") << 4 << 0x46d << false << QStringLiteral("0x046d");
    // The upper-case literal is only source spelling; the digits must come out in lower case.
    QTest::newRow("word behind a name") << 4 << 0xC52B << true << QStringLiteral(" (0xc52b)");
    QTest::newRow("word zero") << 4 << 0 << false << QStringLiteral("0x0000");
}

void Tst_optionsform::hexTexts()
{
    QFETCH(int, digits);
    QFETCH(int, value);
    QFETCH(bool, parentheses);
    QFETCH(QString, text);
    // Any digits value other than 2 goes to the word helper. The value must fit the type it is
    // cast to: 0x46d in a byte row would be cut to 0x6d before the helper sees it.
    QCOMPARE(digits == 2 ? hexByteText(quint8(value), parentheses) : hexWordText(quint16(value), parentheses), text);
}

// With the widgets module in use this macro creates a QApplication, which must exist before the
// first QDialog.
QTEST_MAIN(Tst_optionsform)
#include "tst_optionsform.moc"
