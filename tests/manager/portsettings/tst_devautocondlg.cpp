/*
 * Exercises the dialog that edits the auto-connect device list, both built directly and opened
 * through editAutoConnectDevices(). The flow tests seed the system settings file with
 * storeArray(), answer the modal dialog from a callback, and then check two things: the file as
 * storedArray() reads it back, and the ordered change entries the rig recorded meanwhile. The
 * callback has to be set before the flow is called, because the flow does not return until the
 * dialog is closed. The other tests bypass storage and look only at the widgets.
 */
#include "portsettingsrig.h"

#include <manager/src/devautocondlg.h>
#include <manager/src/portsettingsflows.h>

#include "ui_devautocondlg.h"

#include <QtTest>

namespace {

using Devices = QList<DYNAMIC_ACTIVATE_ENTRY>;

// The default names keep the rows short: the cases below treat vendor id, product id and serial as
// a device's identity, so entries that differ only in manufacturer are the same device.
DYNAMIC_ACTIVATE_ENTRY device(quint16 vendorId, quint16 productId, const char *serial, const char *manufacturer = "Maker",
                              const char *product = "Thing")
{
    return {vendorId, productId, QLatin1String(serial), QLatin1String(manufacturer), QLatin1String(product)};
}

// Writes the list straight to the file, not through the flow under test, so that a test can seed
// states such as duplicates.
void storeArray(const Devices &devices)
{
    QSettings settings = systemFile();
    settings.beginGroup(QStringLiteral("options"));
    settings.beginWriteArray(QStringLiteral("autoConnect"));
    for (int i = 0; i < devices.size(); ++i) {
        // The index counts from 0 here, but QSettings numbers the groups from 1: devices[0] lands
        // under autoConnect/1.
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("vendorId"), int(devices[i].vendorId));
        settings.setValue(QStringLiteral("productId"), int(devices[i].productId));
        settings.setValue(QStringLiteral("serialNumber"), devices[i].serialNumber);
        settings.setValue(QStringLiteral("manufacturer"), devices[i].manufacturer);
        settings.setValue(QStringLiteral("product"), devices[i].product);
    }
    settings.endArray();
}

// "vendor:product:serial:manufacturer:product" per element, in array order.
QStringList storedArray()
{
    QSettings settings = systemFile();
    settings.beginGroup(QStringLiteral("options"));
    QStringList elements;
    // Returns 0 when there is no array, so a removed array reads back as an empty list.
    const int size = settings.beginReadArray(QStringLiteral("autoConnect"));
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        elements << QStringList{settings.value(QStringLiteral("vendorId")).toString(),
                                settings.value(QStringLiteral("productId")).toString(),
                                settings.value(QStringLiteral("serialNumber")).toString(),
                                settings.value(QStringLiteral("manufacturer")).toString(),
                                settings.value(QStringLiteral("product")).toString()}
                        .join(QLatin1Char(':'));
    }
    return elements;
}

} // namespace

class Tst_devautocondlg : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void okRewritesTheList();
    void opensAtTheListedDevice_data();
    void opensAtTheListedDevice();
    void toggling_data();
    void toggling();
    void idTexts_data();
    void idTexts();

private:
    // Started once and shared by the whole class; only the stored keys are reset between rows, in
    // init().
    StoreRig m_rig;
};

void Tst_devautocondlg::initTestCase()
{
    QString error;
    QVERIFY2(m_rig.start(&error), qPrintable(error));
}

// Qt Test calls this before each data row, so a list left by one row cannot show up in the next.
void Tst_devautocondlg::init()
{
    clearSystemKeys();
}

// Duplicates dropped (the first one's names kept), other ports' devices
// kept in their order, the array rebuilt from index 1 through the service.
void Tst_devautocondlg::okRewritesTheList()
{
    storeArray({device(1, 1, "A", "First"), device(2, 2, "B"), device(1, 1, "A", "Second"), device(3, 3, "C"),
                device(2, 2, "B")});
    const auto changes = m_rig.changesDuring([] {
        // Accepted untouched: the port offers C, which is listed, so OK leaves the set of devices
        // as it is. Of the stored A, B, A, C, B only the repeats in third and fifth place go.
        onNextModal([](QDialog *dialog) { dialog->accept(); });
        QCOMPARE(editAutoConnectDevices(nullptr, {device(3, 3, "C")}), PortEditOutcome::Stored);
    });
    QCOMPARE(storedArray(), (QStringList{QStringLiteral("1:1:A:First:Thing"), QStringLiteral("2:2:B:Maker:Thing"),
                                         QStringLiteral("3:3:C:Maker:Thing")}));
    // The old array goes as a whole first, so groups 4 and 5, which the shorter list no longer
    // fills, cannot linger. The order counts, as QCOMPARE goes element by element: 1 removal, 3 x
    // 5 values and the end marker make 17 entries.
    QStringList expected{QStringLiteral("-options/autoConnect")};
    const QStringList values[] = {{"1", "1", "A", "First", "Thing"}, {"2", "2", "B", "Maker", "Thing"}, {"3", "3", "C", "Maker", "Thing"}};
    const char *fields[] = {"vendorId", "productId", "serialNumber", "manufacturer", "product"};
    for (int i = 0; i < 3; ++i) {
        // For i = 1 and f = 2 the text is options/autoConnect/2/serialNumber=B.
        for (int f = 0; f < 5; ++f)
            expected << QStringLiteral("options/autoConnect/%1/%2=%3").arg(i + 1).arg(QLatin1String(fields[f]), values[i][f]);
    }
    expected << QStringLiteral("options/autoConnect/__endarray_size__=-1");
    QCOMPARE(entryTexts(changes), expected);
}

void Tst_devautocondlg::opensAtTheListedDevice_data()
{
    QTest::addColumn<Devices>("offered");
    QTest::addColumn<Devices>("listed");
    QTest::addColumn<int>("current");
    QTest::addColumn<bool>("ticked");

    QTest::newRow("second of two listed") << Devices{device(1, 1, "A"), device(1, 2, "B")} << Devices{device(1, 2, "B")} << 1 << true;
    // Without a match the dialog falls back to the first device, unticked.
    QTest::newRow("none listed") << Devices{device(1, 1, "A"), device(1, 2, "B")} << Devices{device(9, 9, "Z")} << 0 << false;
    // The ids match, but serials are compared with case, so this is another device.
    QTest::newRow("serials differ in case") << Devices{device(1, 1, "abc")} << Devices{device(1, 1, "ABC")} << 0 << false;
    QTest::newRow("names play no part") << Devices{device(1, 1, "A", "New name")} << Devices{device(1, 1, "A", "Old")} << 0 << true;
}

void Tst_devautocondlg::opensAtTheListedDevice()
{
    QFETCH(Devices, offered);
    QFETCH(Devices, listed);
    QFETCH(int, current);
    QFETCH(bool, ticked);

    DevAutoConDlg dialog(offered, nullptr);
    // The list must be in place before selectConfiguredDevice(), which chooses the row by it.
    dialog.autoConnectList = listed;
    dialog.selectConfiguredDevice();
    QCOMPARE(dialog.ui()->devCB->currentIndex(), current);
    QCOMPARE(dialog.ui()->devAutoConCB->isChecked(), ticked);
    QCOMPARE(dialog.ui()->serialEdit->text(), offered.at(current).serialNumber);
    // Selecting a device must neither add to the list nor drop from it, not even an entry such as
    // 9:9:Z that the port does not offer.
    QCOMPARE(dialog.autoConnectList.size(), listed.size());
}

void Tst_devautocondlg::toggling_data()
{
    QTest::addColumn<Devices>("listed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QStringList>("stored");

    QTest::newRow("unticking the only entry removes the array") << Devices{device(1, 1, "abc")} << true << QStringList{};
    QTest::newRow("Cancel after toggling writes nothing")
        << Devices{device(1, 1, "abc")} << false << QStringList{QStringLiteral("1:1:abc:Maker:Thing")};
}

// The port offers "abc" and "ABC" of one model: two devices.
void Tst_devautocondlg::toggling()
{
    QFETCH(Devices, listed);
    QFETCH(bool, accept);
    QFETCH(QStringList, stored);

    storeArray(listed);
    const auto changes = m_rig.changesDuring([&] {
        onNextModal([&](QDialog *shown) {
            auto *dialog = qobject_cast<DevAutoConDlg *>(shown);
            // "abc" is the listed one. Unticking takes it off the list; "ABC" must then show
            // unticked, and ticking and unticking it adds and drops it again, so the list is empty
            // when the dialog closes.
            QCOMPARE(dialog->ui()->devCB->currentIndex(), 0);
            dialog->ui()->devAutoConCB->setChecked(false);
            dialog->ui()->devCB->setCurrentIndex(1);
            QVERIFY(!dialog->ui()->devAutoConCB->isChecked());
            dialog->ui()->devAutoConCB->setChecked(true);
            dialog->ui()->devAutoConCB->setChecked(false);
            accept ? dialog->accept() : dialog->reject();
        });
        (void)editAutoConnectDevices(nullptr, {device(1, 1, "abc"), device(1, 1, "ABC")});
    });
    // A missing array and one of size 0 look the same here. The entries below tell them apart: OK
    // may record the removal alone, with no end marker after it.
    QCOMPARE(storedArray(), stored);
    if (!accept)
        QCOMPARE(entryTexts(changes), QStringList());
    else
        QCOMPARE(entryTexts(changes), QStringList{QStringLiteral("-options/autoConnect")});
}

void Tst_devautocondlg::idTexts_data()
{
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("shown");

    // Ids show as four lower-case hex digits, padded with zeros: 0x046D becomes 0x046d. The
    // brackets appear only beside a name.
    QTest::newRow("with a name") << QStringLiteral("Logi") << QStringLiteral("Logi (0x046d)");
    QTest::newRow("without a name") << QString() << QStringLiteral("0x046d");
}

void Tst_devautocondlg::idTexts()
{
    QFETCH(QString, manufacturer);
    QFETCH(QString, shown);

    // The product name is null in both rows, so prodEdit must show the bare id.
    DevAutoConDlg dialog({{0x046D, 0xC52B, QStringLiteral("S1"), manufacturer, QString()}}, nullptr);
    QCOMPARE(dialog.ui()->manuEdit->text(), shown);
    QCOMPARE(dialog.ui()->prodEdit->text(), QStringLiteral("0xc52b"));
}

QTEST_MAIN(Tst_devautocondlg)
#include "tst_devautocondlg.moc"
