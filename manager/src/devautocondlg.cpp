/*
 * Keeps each offered device whole in the item roles of a combo box, so a row index is enough to
 * rebuild its entry. Picking a row refills the text fields and sets the check box from
 * autoConnectList, and toggling the box edits that list at once, before OK or Cancel is pressed.
 * The list is still empty during construction, so selectConfiguredDevice() has to run after the
 * caller fills it, or the box shows the state of an empty list.
 */
#include "devautocondlg.h"

#include "rowtexts.h"

#include "ui_devautocondlg.h"

#include <QPushButton>

#include <algorithm>

namespace {

enum DeviceRole {
    ManufacturerRole = Qt::UserRole + 1,
    ProductRole,
    VendorIdRole,
    ProductIdRole,
    SerialNumberRole,
};

} // namespace

DevAutoConDlg::DevAutoConDlg(const QList<DYNAMIC_ACTIVATE_ENTRY> &devices, QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::DevAutoConDlg)
{
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QObject::tr("Vuvurov-Odevezuv"));
    m_ui->descrLabel->setText(QObject::tr(
        "The USB device activates automatically when it is connected to a USB port from this selection list."));
    m_ui->devAutoConCB->setText(QObject::tr("Vuvurov-Odevezuv"));
    m_ui->manuLabel->setText(QObject::tr("Manufacturer"));
    m_ui->prodLabel->setText(QObject::tr("Product"));
    m_ui->serialLabel->setText(QObject::tr("Serial number"));
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setText(QObject::tr("OK"));
    m_ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(QObject::tr("Cancel"));
    for (const DYNAMIC_ACTIVATE_ENTRY &device : devices) {
        const int index = m_ui->devCB->count();
        m_ui->devCB->insertItem(index, device.product);
        m_ui->devCB->setItemData(index, device.manufacturer, ManufacturerRole);
        m_ui->devCB->setItemData(index, device.product, ProductRole);
        m_ui->devCB->setItemData(index, int(device.vendorId), VendorIdRole);
        m_ui->devCB->setItemData(index, int(device.productId), ProductIdRole);
        m_ui->devCB->setItemData(index, device.serialNumber, SerialNumberRole);
    }
    // Connected only after the loop: inserting the first item makes it current and emits
    // currentIndexChanged before its roles are set. The slot is therefore called by hand below for
    // row 0.
    connect(m_ui->devCB, &QComboBox::currentIndexChanged, this, &DevAutoConDlg::onCurrentDevChanged);
    connect(m_ui->devAutoConCB, &QCheckBox::toggled, this, &DevAutoConDlg::onDevAutoConToggled);
    if (m_ui->devCB->count() > 0) {
        onCurrentDevChanged(0);
    } else {
        m_ui->devAutoConCB->hide();
        m_ui->devFrame->hide();
    }
}

DevAutoConDlg::~DevAutoConDlg()
{
    delete m_ui;
}

DYNAMIC_ACTIVATE_ENTRY DevAutoConDlg::offeredDevice(int index) const
{
    // An index without a row, such as -1, gives empty texts and zero ids, because itemData() then
    // returns an invalid variant.
    DYNAMIC_ACTIVATE_ENTRY device;
    device.manufacturer = m_ui->devCB->itemData(index, ManufacturerRole).toString();
    device.product = m_ui->devCB->itemData(index, ProductRole).toString();
    device.vendorId = quint16(m_ui->devCB->itemData(index, VendorIdRole).toInt());
    device.productId = quint16(m_ui->devCB->itemData(index, ProductIdRole).toInt());
    device.serialNumber = m_ui->devCB->itemData(index, SerialNumberRole).toString();
    return device;
}

bool DevAutoConDlg::isListed(const DYNAMIC_ACTIVATE_ENTRY &device) const
{
    return std::any_of(autoConnectList.cbegin(), autoConnectList.cend(),
                       [&](const DYNAMIC_ACTIVATE_ENTRY &entry) { return isSameDevice(entry, device); });
}

void DevAutoConDlg::onCurrentDevChanged(int index)
{
    const DYNAMIC_ACTIVATE_ENTRY device = offeredDevice(index);
    m_ui->manuEdit->setText(device.manufacturer + hexWordText(device.vendorId, !device.manufacturer.isEmpty()));
    m_ui->prodEdit->setText(device.product + hexWordText(device.productId, !device.product.isEmpty()));
    m_ui->serialEdit->setText(device.serialNumber);
    // A change of state emits toggled and so runs onDevAutoConToggled() for this same device.
    // Ticking finds it already listed and appends nothing, unticking finds nothing to erase, so
    // browsing the devices leaves the list unchanged.
    m_ui->devAutoConCB->setChecked(isListed(device));
}

void DevAutoConDlg::onDevAutoConToggled(bool checked)
{
    const DYNAMIC_ACTIVATE_ENTRY device = offeredDevice(m_ui->devCB->currentIndex());
    if (checked) {
        if (!isListed(device))
            autoConnectList.append(device);
        return;
    }
    const auto found = std::find_if(autoConnectList.begin(), autoConnectList.end(),
                                    [&](const DYNAMIC_ACTIVATE_ENTRY &entry) { return isSameDevice(entry, device); });
    if (found != autoConnectList.end())
        autoConnectList.erase(found);
}

void DevAutoConDlg::selectConfiguredDevice()
{
    const int count = m_ui->devCB->count();
    if (count == 0)
        return;
    // Row 0 stays the choice when no device is listed; if only the third of three is listed, the
    // loop stops with 2.
    int index = 0;
    for (int i = 0; i < count; ++i) {
        if (isListed(offeredDevice(i))) {
            index = i;
            break;
        }
    }
    m_ui->devCB->setCurrentIndex(index);
    // setCurrentIndex() emits nothing when the row is already current, as row 0 is after
    // construction, so the check box is brought up to date explicitly.
    onCurrentDevChanged(index);
}
