/*
 * Saves a picture of each port-settings dialog, filled with sample values. Most dialogs are built
 * directly in picture(), where the row's name picks the class, the port count and the picture's
 * name; the dialog for a single port key is caught while its flow runs. The tests check only that
 * saving worked, not what the pictures look like.
 */
#include "portsettingsrig.h"

#include "../dialogs/dialogpicture.h"

#include <manager/src/devautocondlg.h>
#include <manager/src/portautocondlg.h>
#include <manager/src/portautodiscondlg.h>
#include <manager/src/portsettingsflows.h>
#include <manager/src/setautoconnectdlg.h>
#include <manager/src/setautodisconnectdlg.h>
#include <manager/src/setportkeysdlg.h>

#include "ui_portautocondlg.h"
#include "ui_portautodiscondlg.h"

#include <QLineEdit>
#include <QSpinBox>
#include <QtTest>

#include <memory>

// Pictures of each dialog as a user meets it, stored values filled in:
// <name>.png beside this test.
class Tst_portdialogpictures : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void picture_data();
    void picture();
    void portKeyDialog();

private:
    StoreRig m_rig;
};

void Tst_portdialogpictures::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
    // Stored once for all rows, as no init() clears the keys in between. Read as masks, 0x205 has
    // bits 0, 2 and 9 set, 0x3 has bits 0 and 1, and 0x1 has bit 0.
    writeSystemKeys({{serverKey(QStringLiteral("autoConnect")), 0x205u},
                     {serverKey(QStringLiteral("autoDisconnect")), 0x3u},
                     {serverKey(QStringLiteral("autoDisconnectProlongation")), 0x1u},
                     {serverKey(QStringLiteral("autoDisconnectTimeout2")), 2u}});
}

// A new name needs its own branch in picture(): one that matches no other branch ends up in the
// last else and is pictured as DevAutoConDlg.
void Tst_portdialogpictures::picture_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("PortAutoConDlg") << QStringLiteral("PortAutoConDlg");
    QTest::newRow("SetAutoConnectDlg, 16 ports") << QStringLiteral("SetAutoConnectDlg");
    QTest::newRow("SetAutoConnectDlg, 4 ports") << QStringLiteral("SetAutoConnectDlg-4");
    QTest::newRow("SetAutoDisconnectDlg, 12 ports") << QStringLiteral("SetAutoDisconnectDlg");
    QTest::newRow("SetAutoDisconnectDlg, 4 ports") << QStringLiteral("SetAutoDisconnectDlg-4");
    QTest::newRow("PortAutoDisconDlg") << QStringLiteral("PortAutoDisconDlg");
    QTest::newRow("SetPortKeysDlg, 11 ports") << QStringLiteral("SetPortKeysDlg");
    QTest::newRow("DevAutoConDlg") << QStringLiteral("DevAutoConDlg");
}

void Tst_portdialogpictures::picture()
{
    QFETCH(QString, name);

    // Each branch keeps a typed pointer for the calls QDialog does not have, then hands the dialog
    // over. The parent is null, so this pointer is the only owner.
    std::unique_ptr<QDialog> dialog;
    if (name == QLatin1String("PortAutoConDlg")) {
        auto *port = new PortAutoConDlg(3, nullptr);
        // The one-port dialogs get their values set by hand, while the server-wide ones load the
        // stored keys through getValues().
        port->ui()->portAutoConCB->setChecked(true);
        dialog.reset(port);
    } else if (name.startsWith(QLatin1String("SetAutoConnectDlg"))) {
        auto *server = new SetAutoConnectDlg(name.endsWith(QLatin1String("-4")) ? 4 : 16, TestServer, nullptr);
        server->setWindowTitle(QObject::tr("Auto-Connect"));
        server->getValues();
        dialog.reset(server);
    } else if (name.startsWith(QLatin1String("SetAutoDisconnectDlg"))) {
        auto *server = new SetAutoDisconnectDlg(name.endsWith(QLatin1String("-4")) ? 4 : 12, TestServer, nullptr);
        server->setWindowTitle(QObject::tr("Auto-Disconnect"));
        server->getValues();
        server->setPortEnabled(4, false);
        dialog.reset(server);
    } else if (name == QLatin1String("PortAutoDisconDlg")) {
        auto *port = new PortAutoDisconDlg(2, nullptr);
        port->ui()->portCB->setChecked(true);
        port->ui()->timeoutSB->setValue(45);
        dialog.reset(port);
    } else if (name == QLatin1String("SetPortKeysDlg")) {
        // Eleven ports is one more than fit without the gap between the columns, so the picture
        // includes it. The second key is empty to show a blank field between filled ones.
        auto *keys = new SetPortKeysDlg(11, TestServer, nullptr);
        keys->setWindowTitle(QObject::tr("Port keys (user)"));
        keys->setPortKeys({"first", QByteArray(), "third"});
        dialog.reset(keys);
    } else {
        auto *devices = new DevAutoConDlg({{0x046D, 0xC52B, QStringLiteral("4A3F-0091"), QStringLiteral("Logi"),
                                            QStringLiteral("Receiver")},
                                           {0x0781, 0x5581, QStringLiteral("0401a5"), QString(), QStringLiteral("Stick")}},
                                          nullptr);
        // Listing the second device makes the dialog open there, ticked, with a manufacturer field
        // that has no name to show. The list has to be set before selectConfiguredDevice() runs.
        devices->autoConnectList = {{0x0781, 0x5581, QStringLiteral("0401a5"), QString(), QStringLiteral("Stick")}};
        devices->selectConfiguredDevice();
        dialog.reset(devices);
    }
    // As the opening flows size them.
    dialog->resize(dialog->sizeHint());
    QVERIFY(saveDialogPicture(*dialog, name));
}

// The one-port dialog is built by its flow; taken while it runs.
void Tst_portdialogpictures::portKeyDialog()
{
    // Stays false if the callback never runs, so the test also fails when no dialog appears.
    bool saved = false;
    onNextModal([&](QDialog *dialog) {
        dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->setText(QStringLiteral("key"));
        saved = saveDialogPicture(*dialog, QStringLiteral("SetPortKeyDlg"));
        // Closes the dialog so that the flow can return, without storing the sample key.
        dialog->reject();
    });
    (void)editPortKey(nullptr, TestServer, 3, PortKeyKind::User);
    QVERIFY(saved);
}

QTEST_MAIN(Tst_portdialogpictures)
#include "tst_portdialogpictures.moc"
