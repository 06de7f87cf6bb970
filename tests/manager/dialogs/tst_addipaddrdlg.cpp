/*
 * Types into the add-address dialog key by key and checks what the port fields keep, when OK is
 * enabled and which numbers port() and sslPort() return. Each row builds a new dialog, so nothing
 * carries over from one to the next. The port validator is also asked directly, since a field that
 * refuses single keys never holds the complete bad text.
 */
#include <manager/src/caddipaddrdlg.h>
#include <manager/src/cportvalidator.h>

#include "dialogpicture.h"

#include <QTest>

class TestAddIpAddrDlg : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What typing leaves in a port field, and what the validator says of
    // the whole text and makes of it.
    void portField_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("fixedUp");

        // The field judges each key against the text so far: 6553 is kept, and the last 6 is
        // refused because it would make 65536. Given the whole text, fixup() lowers it to the
        // upper limit.
        QTest::newRow("above 65535") << "65536" << "6553" << int(QValidator::Invalid) << "65535";
        // Text that is not a plain number becomes 0; the leading 12 is not rescued.
        QTest::newRow("letter") << "12a" << "12" << int(QValidator::Invalid) << "0";
        // QString::toInt() would accept a leading blank or plus sign, so these two rows show that
        // the validator is stricter.
        QTest::newRow("leading blank") << " 5" << "5" << int(QValidator::Invalid) << "0";
        QTest::newRow("plus sign") << "+5" << "5" << int(QValidator::Invalid) << "0";
        QTest::newRow("top") << "65535" << "65535" << int(QValidator::Acceptable) << "65535";
        QTest::newRow("zero") << "0" << "0" << int(QValidator::Acceptable) << "0";
    }

    void portField()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(int, state);
        QFETCH(QString, fixedUp);

        CAddIpAddrDlg dialog;
        QTest::keyClicks(dialog.m_portEdit, typed);
        QCOMPARE(dialog.m_portEdit->text(), shown);

        const CPortValidator validator(0, 65535);
        // A copy, because validate() and fixup() take the string by reference and may change it.
        QString text = typed;
        int position = 0;
        QCOMPARE(int(validator.validate(text, position)), state);
        validator.fixup(text);
        QCOMPARE(text, fixedUp);
    }

    void okButton_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("sslPort");
        // OK needs an address and at least one port other than 0: port 0 without a TLS port is
        // refused, TLS port 9443 alone is enough. An empty field counts as 0.
        QTest::addColumn<bool>("okEnabled");
        QTest::addColumn<int>("portValue");
        QTest::addColumn<int>("sslPortValue");

        QTest::newRow("no address") << "" << "9200" << "9443" << false << 9200 << 9443;
        QTest::newRow("defaults and one character") << "s" << "9200" << "9443" << true << 9200 << 9443;
        QTest::newRow("port 0, no TLS port") << "x" << "0" << "" << false << 0 << 0;
        QTest::newRow("port 1, no TLS port") << "x" << "1" << "" << true << 1 << 0;
        QTest::newRow("no ports") << "x" << "" << "" << false << 0 << 0;
        QTest::newRow("TLS port only") << "x" << "" << "9443" << true << 0 << 9443;
        QTest::newRow("both 0") << "x" << "0" << "0" << false << 0 << 0;
    }

    void okButton()
    {
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(QString, sslPort);
        QFETCH(bool, okEnabled);
        QFETCH(int, portValue);
        QFETCH(int, sslPortValue);

        // The caller fills the ports first, the user types the address.
        CAddIpAddrDlg dialog;
        // keyClicks() sends nothing for an empty string, so such a field stays as the constructor
        // left it.
        QTest::keyClicks(dialog.m_portEdit, port);
        QTest::keyClicks(dialog.m_sslPortEdit, sslPort);
        QTest::keyClicks(dialog.m_ipAddrEdit, address);
        QCOMPARE(dialog.m_okButton->isEnabled(), okEnabled);
        QCOMPARE(dialog.port(), portValue);
        QCOMPARE(dialog.sslPort(), sslPortValue);
    }

    // The constructor does not judge OK.
    void freshDialog()
    {
        CAddIpAddrDlg dialog;
        // Enabled although the address is still empty, so in the okButton() rows that expect it
        // disabled, the typing has turned it off.
        QVERIFY(dialog.m_okButton->isEnabled());
    }

    void picture()
    {
        CAddIpAddrDlg dialog;
        dialog.m_portEdit->setText(QString::number(9200));
        dialog.m_sslPortEdit->setText(QString::number(9443));
        // A size hint can be invalid, with -1 for width and height; expandedTo() keeps both at 1
        // or more.
        dialog.resize(dialog.minimumSizeHint().expandedTo(QSize(1, 1)));
        QTest::keyClicks(dialog.m_ipAddrEdit, QStringLiteral("ryx-server.example"));
        QVERIFY(saveDialogPicture(dialog, QStringLiteral("addipaddrdlg")));
    }
};

QTEST_MAIN(TestAddIpAddrDlg)
#include "tst_addipaddrdlg.moc"
