/*
 * Types into an address dialog or calls its setters, then reads back the address, prefix length,
 * netmask, gateway and the state of the OK button. The two typed tests take their rows from the
 * matching _data slot, and each row gets a fresh dialog, so no input carries over. The last test
 * saves a picture of a filled dialog instead of comparing values.
 */
#include <manager/src/csetipdlg.h>

#include "dialogpicture.h"

#include <QHostAddress>
#include <QTest>

class TestSetIpDlg : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void typedAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("prefix");
        QTest::addColumn<bool>("okEnabled");

        // The expected prefix follows the first octet: 10 gives 8, 172 gives 16 and 192 gives 24,
        // while 230 ends up with 8 as well.
        QTest::newRow("class A") << "10.0.0.5" << "10.0.0.5" << 8 << true;
        QTest::newRow("class B") << "172.16.1.2" << "172.16.1.2" << 16 << true;
        QTest::newRow("class C") << "192.168.1.2" << "192.168.1.2" << 24 << true;
        QTest::newRow("multicast gets 8") << "230.1.1.1" << "230.1.1.1" << 8 << true;
        QTest::newRow("zero address") << "0.0.0.0" << "0.0.0.0" << 8 << false;
        QTest::newRow("leading zeros are decimal") << "010.000.000.005" << "10.0.0.5" << 8 << true;
        QTest::newRow("half typed") << "10.0" << "" << 8 << false;
    }

    void typedAddress()
    {
        QFETCH(QString, typed);
        QFETCH(QString, address);
        QFETCH(int, prefix);
        QFETCH(bool, okEnabled);

        CSetIpDlg dialog;
        dialog.m_ipAddrEdit->setFocus();
        QTest::keyClicks(dialog.m_ipAddrEdit, typed);
        QCOMPARE(dialog.ipAddress(), QHostAddress(address));
        QCOMPARE(dialog.prefixLength(), prefix);
        QCOMPARE(dialog.m_okButton->isEnabled(), okEnabled);
    }

    // Each change of the address resets the prefix, so the flow sets it after.
    void addressResetsPrefix()
    {
        CSetIpDlg dialog;
        // 24 differs from the 8 that a first octet of 10 brings, so a prefix that survived the
        // address change would be noticed.
        dialog.setPrefixLength(24);
        dialog.setIpAddress(QHostAddress(QStringLiteral("10.1.2.3")));
        QCOMPARE(dialog.ipAddress(), QHostAddress(QStringLiteral("10.1.2.3")));
        QCOMPARE(dialog.prefixLength(), 8);
    }

    void typedPrefix_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("netmask");
        QTest::addColumn<bool>("okEnabled");

        QTest::newRow("empty") << "" << "0.0.0.0" << false;
        QTest::newRow("zero") << "0" << "0.0.0.0" << false;
        // 20 bits fill two octets and the top four bits of the third: 128 + 64 + 32 + 16 = 240.
        QTest::newRow("20") << "20" << "255.255.240.0" << true;
        QTest::newRow("above 32") << "33" << "" << false;
    }

    void typedPrefix()
    {
        QFETCH(QString, typed);
        QFETCH(QString, netmask);
        QFETCH(bool, okEnabled);

        CSetIpDlg dialog;
        QTest::keyClicks(dialog.m_ipAddrEdit, QStringLiteral("192.168.1.2"));
        // The typed address has already brought prefix 24, so the field is emptied before the keys
        // arrive. The address is valid, which leaves the prefix alone to decide about OK.
        dialog.m_netmaskEdit->clear();
        QTest::keyClicks(dialog.m_netmaskEdit, typed);
        QCOMPARE(dialog.netmask(), QHostAddress(netmask));
        QCOMPARE(dialog.m_okButton->isEnabled(), okEnabled);
    }

    // The router has no bearing on OK; an empty one reads as null.
    void gateway()
    {
        CSetIpDlg dialog;
        dialog.setIpAddress(QHostAddress(QStringLiteral("192.168.1.2")));
        dialog.enableOKButton();
        QVERIFY(dialog.gateway().isNull());
        QVERIFY(dialog.m_okButton->isEnabled());
        dialog.setGateway(QHostAddress(QStringLiteral("192.168.1.1")));
        QCOMPARE(dialog.gateway(), QHostAddress(QStringLiteral("192.168.1.1")));
    }

    void picture()
    {
        CSetIpDlg dialog;
        dialog.setIpAddress(QHostAddress(QStringLiteral("169.254.1.2")));
        // Has to follow the address, which would otherwise replace the 16.
        dialog.setPrefixLength(16);
        dialog.setGateway(QHostAddress(QStringLiteral("169.254.0.1")));
        dialog.enableOKButton();
        QVERIFY(saveDialogPicture(dialog, QStringLiteral("setipdlg")));
    }
};

QTEST_MAIN(TestSetIpDlg)
#include "tst_setipdlg.moc"
