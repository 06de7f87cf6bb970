/*
 * Shows the properties of one selected tree row as label and value rows. rebuild() empties the
 * tree and picks the server, port or device section by the type of shownItem; a port section nests
 * a device section for each of its devices. Between rebuilds the update methods change single rows
 * in place, finding them by their translated label, except the connection timeout row, which is
 * kept by pointer. Rows that may get a value later are therefore created hidden instead of being
 * left out. Expanding or collapsing a device entry is stored in the device item, so that the next
 * rebuild can restore it.
 */
#include "cpropertieswidget.h"

#include <manager/src/cabstractusbitem.h>
#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/rowtexts.h>
#include <manager/src/usbiddatabase.h>

#include <core/local/serversettings.h>

#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QSslError>
#include <QTreeWidgetItemIterator>

namespace {

QString onOff(bool on)
{
    return on ? QObject::tr("On") : QObject::tr("Off");
}

// "(float)(compressed / uncompressed) * 100", cut to its integer part.
QString ratioText(const std::array<quint64, 2> &deltas)
{
    // Index 0 holds the uncompressed size and index 1 the compressed one. The test avoids a
    // division by zero before any data has flowed. With 3000 uncompressed and 1000 compressed
    // bytes the ratio is 0.333, shown as "33%".
    if (deltas[0] == 0)
        return QStringLiteral("0%");
    const float ratio = float(double(deltas[1]) / double(deltas[0]));
    return QString::number(int(ratio * 100)) + QLatin1Char('%');
}

void setBold(QTreeWidgetItem *row)
{
    QFont font = row->font(0);
    font.setBold(true);
    row->setFont(0, font);
}

// A brush without style leaves the platform's colour.
void setValueBrush(QTreeWidgetItem *row, const QBrush &brush)
{
    // Storing an invalid QVariant also removes a colour that an earlier update left on the row.
    row->setData(1, Qt::ForegroundRole, brush.style() == Qt::NoBrush ? QVariant() : QVariant(brush));
}

QString nameWithId(const QString &name, quint16 id)
{
    return name.isEmpty() ? hexWordText(id, false) : name + hexWordText(id, true);
}

} // namespace

CPropertiesWidget::CPropertiesWidget(QWidget *parent)
    : QTreeWidget(parent)
{
    // A disabled pane keeps its normal background.
    QPalette colours = palette();
    colours.setBrush(QPalette::Disabled, QPalette::Base, QBrush(colours.color(QPalette::Active, QPalette::Base)));
    setPalette(colours);
    setColumnCount(2);
    setHeaderLabels({tr("Properties"), QString()});
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    setRootIsDecorated(false);
    setAllColumnsShowFocus(false);
    // A trigger opens an editor only on a row with the ItemIsEditable flag, and addProperty()
    // gives its rows ItemIsEnabled alone.
    setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked
                    | QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    // Both signals are also emitted when code calls setExpanded(), so the slots must cope with
    // expansions made while a section is being built.
    connect(this, &QTreeWidget::itemExpanded, this, &CPropertiesWidget::slotItemExpanded);
    connect(this, &QTreeWidget::itemCollapsed, this, &CPropertiesWidget::slotItemCollapsed);
}

void CPropertiesWidget::emptyPane()
{
    // clear() deletes every row, so the pointer is dropped with them; otherwise
    // updateConnectionTimeout() would write to a deleted row.
    m_connectionTimeoutItem = nullptr;
    clear();
}

void CPropertiesWidget::clearProperties()
{
    // Forgetting the item as well makes later updates for it fail their comparison with shownItem,
    // and a later rebuild() leaves the pane empty.
    shownItem = nullptr;
    emptyPane();
}

void CPropertiesWidget::rebuild()
{
    // Clearing would delete the row being edited, so the pane keeps its old contents while the
    // flag is set.
    if (editing)
        return;
    emptyPane();
    if (!shownItem)
        return;
    // The row type decides which static_cast is valid, so each type value must stay tied to its
    // class.
    switch (shownItem->type()) {
    case CAbstractUsbItem::ServerRowType:
        addServerSection(static_cast<const CUsbDevSrvItem *>(shownItem));
        break;
    case CAbstractUsbItem::PortRowType:
        addPortSection(static_cast<CUsbHubItem *>(shownItem));
        break;
    case CAbstractUsbItem::DeviceRowType:
        // Without a parent the device's rows become top-level rows; under a port they hang below
        // the device's name.
        addDeviceSection(static_cast<const CUsbDeviceItem *>(shownItem), nullptr);
        break;
    default:
        break;
    }
}

QTreeWidgetItem *CPropertiesWidget::addProperty(QTreeWidgetItem *parent, const QString &label, const QString &value)
{
    // A null parent appends the row at the top level. Either way the row is in the tree at once,
    // which setHidden() and setExpanded() need to take effect.
    auto *row = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
    row->setText(0, label);
    row->setText(1, value);
    row->setFlags(Qt::ItemIsEnabled);
    return row;
}

void CPropertiesWidget::addServerSection(const CUsbDevSrvItem *server)
{
    const KvxDeviceInfo info = server->deviceInfo();
    // Leaves out a row whose value is empty. This suits only values that no update method changes
    // later, because those methods never create a row.
    const auto optional = [this](const QString &label, const QString &value) {
        if (!value.isEmpty())
            addProperty(nullptr, label, value);
    };
    optional(tr("Product"), info.product);
    addProperty(nullptr, tr("IP address"), server->address().toString());
    optional(tr("Host name"), server->hostName());
    optional(tr("DNS name"), server->dnsName());
    optional(tr("Hardware address"), server->macAddressText());
    optional(tr("Software version"), info.version);
    optional(tr("Hardware version"), info.projectText);
    if (server->port() != 0)
        addProperty(nullptr, tr("RYX port"), QString::number(server->port()));
    if (server->supportsEncryptedPort() && server->sslPort() != 0)
        addProperty(nullptr, tr("Encrypted RYX port"), QString::number(server->sslPort()));
    // A count of 2 with a word of 4 reads "2/4"; a word of 0 gives no total to show, so the row is
    // left out.
    if (server->fourthVersionWord() != 0) {
        addProperty(nullptr, tr("Devices connected"),
                    QStringLiteral("%1/%2").arg(server->deviceCount()).arg(server->fourthVersionWord()));
    }
    if (!server->sslErrors.isEmpty()) {
        // Only the first error is shown. An unspecified error gets a fixed text in place of the
        // library's own.
        const QSslError &first = server->sslErrors.first();
        auto *status = new QTreeWidgetItem(this);
        status->setText(0, tr("Status"));
        status->setText(1, first.error() == QSslError::UnspecifiedError ? tr("Untrusted certificate")
                                                                         : first.errorString());
    }
    // Both rate rows are created even when idle, only hidden, so that updateTransferData() can
    // find and reveal them once a device is activated.
    const bool idle = server->activatedDeviceCount() == 0;
    addProperty(nullptr, tr("Send rate"), server->sendRateText())->setHidden(idle);
    addProperty(nullptr, tr("Receive rate"), server->receiveRateText())->setHidden(idle);
    // A server version of 0 gives no warning.
    if (server->serverVersion() != 0 && !server->isVersionBelow9()) {
        auto *information = new QTreeWidgetItem(this);
        information->setText(0, tr("Information"));
        information->setText(1, tr("RYX server software and KVX RYX Manager version are incompatible."));
        information->setForeground(1, QColor(0xFF, 0x00, 0x00));
    }
}

void CPropertiesWidget::addPortSection(CUsbHubItem *port)
{
    const QString text = port->text(0);
    // Cuts at the last parenthesis, so one inside the name survives: "Lab (A) (3)" loses only
    // "(3)". Text without a parenthesis is used whole.
    const int parenthesis = text.lastIndexOf(QLatin1Char('('));
    setBold(addProperty(nullptr, tr("Port name"), parenthesis < 0 ? text : text.left(parenthesis)));
    setBold(addProperty(nullptr, tr("Port number"), QString::number(port->portNumber())));
    QTreeWidgetItem *status = addProperty(nullptr, tr("Port status"), port->text(1));
    setBold(status);
    // The status takes over both text and colour from column 1 of the port's own row.
    setValueBrush(status, port->foreground(1));

    const QString description = port->description();
    if (!description.isEmpty()) {
        QTreeWidgetItem *row = addProperty(nullptr, tr("Description"));
        setBold(row);
        // Plain text: a description may come from an imported selection list.
        auto *label = new QLabel(description);
        label->setTextFormat(Qt::PlainText);
        label->setContentsMargins(3, 0, 0, 0);
        // The tree takes ownership of the label. The row's own text stays empty, as it would
        // otherwise be painted behind the label.
        setItemWidget(row, 1, label);
    }

    // The server may be null, so each use below tests it first.
    const CUsbDevSrvItem *server = port->serverItem();
    const bool live = !port->deviceRecords().isEmpty();
    const bool printerOnly = port->isPrinterOnlyPlugin();
    QList<QTreeWidgetItem *> expand;
    if (live || printerOnly) {
        QTreeWidgetItem *features = addProperty(nullptr, tr("Additional features"));
        setBold(features);
        expand.append(features);
        if (live) {
            if (server && server->supportsCompression())
                addProperty(features, tr("Compression"), onOff(port->isFirstDeviceCompressed()));
            // Either is enough for "On": the first device's own encryption or a TLS connection to
            // the server.
            addProperty(features, tr("Encryption"),
                        onOff(port->isFirstDeviceEncrypted() || (server && server->useTls())));
        }
        if (printerOnly) {
            addProperty(features, tr("Plugin mode"), pluginModeText(port->pluginMode()))
                ->setToolTip(1, tr("If a MFP is primarily used for printing, all other functions (scanning etc.) "
                                   "can be deactivated to avoid undesired effects by the hardware recognition."));
        }
    }

    QTreeWidgetItem *automatisms = addProperty(nullptr, tr("Automatisms"));
    setBold(automatisms);
    expand.append(automatisms);
    addProperty(automatisms, tr("Auto-Connect"), onOff(port->isAutoConnect()))
        ->setToolTip(1, tr("Activate the device connected to this port automatically after the start of the "
                           "operating system. (Auto-Connect)"));
    if (port->isPrintOnDemandPort()) {
        QTreeWidgetItem *onDemand = addProperty(automatisms, tr("Print-On-Demand"), onOff(port->isConnectOnDemand()));
        // Greyed: printing on demand cannot be used on this platform.
        onDemand->setFlags(Qt::NoItemFlags);
        onDemand->setToolTip(1, tr("Activates the port automatically for printing purposes and deactivates it "
                                   "afterwards."));
    }

    const QList<CUsbDeviceItem *> devices = port->deviceItems();
    if (port->childCount() > 0) {
        QTreeWidgetItem *connected = addProperty(nullptr, tr("Devices connected"));
        setBold(connected);
        expand.append(connected);
        // The order of these entries matters: setExpandedInProperties() uses an entry's position
        // here as the index of the port's child row.
        for (const CUsbDeviceItem *device : devices) {
            QTreeWidgetItem *name = addProperty(connected, tr("Name"), device->productName(true, false));
            setBold(name);
            addDeviceSection(device, name);
            // Restores the state that the expand and collapse slots stored before the rebuild.
            if (device->expandedInProperties)
                expand.append(name);
        }
    }

    // The row is created even without a timeout; the update below hides it when the text is empty.
    // Later updates can then show it through the pointer, which is set only in a port section.
    m_connectionTimeoutItem = addProperty(nullptr, tr("Connection timeout"));
    setBold(m_connectionTimeoutItem);
    updateConnectionTimeout(port->text(2), port->foreground(2));
    // Expanded once the whole section is in the tree; the expansion of a
    // device entry writes nothing new into its row.
    for (QTreeWidgetItem *row : expand)
        row->setExpanded(true);
}

void CPropertiesWidget::addDeviceSection(const CUsbDeviceItem *device, QTreeWidgetItem *parent)
{
    QTreeWidgetItem *status = addProperty(parent, tr("Status"), device->cachedStatusText(1));
    setValueBrush(status, device->cachedBrush(1));
    addProperty(parent, tr("Manufacturer"), nameWithId(device->manufacturerName(false, false), device->vendorId()));
    addProperty(parent, tr("Product"), nameWithId(device->productName(false, false), device->productId()));
    // The USB class and the compression figures are shown only while there is a device record; the
    // rows above do not depend on one.
    const bool live = device->deviceRecord() != nullptr;
    if (live) {
        const quint8 deviceClass = device->deviceClass();
        const QString classText = usbClassText(deviceClass, false, false);
        // A class without a known text is shown by its number alone.
        addProperty(parent, tr("USB class"),
                    classText.isEmpty() ? hexByteText(deviceClass, false) : classText + hexByteText(deviceClass, true));
    }
    const QString serial = device->serialNumber();
    // The auto-connect lookup takes vendor, product and serial number together, so a device
    // without a serial number gets neither row.
    if (!serial.isEmpty()) {
        addProperty(parent, tr("Serial number"), serial);
        addProperty(parent, tr("Vuvurov-Odevezuv"),
                    onOff(isAutoConnectDevice(device->vendorId(), device->productId(), serial)));
    }
    // Printers are not served on this platform.
    addProperty(parent, tr("Printer"))->setHidden(true);
    const CUsbDevSrvItem *server = device->serverItem();
    if (live && server && server->supportsCompression()) {
        const std::array<quint64, 2> deltas = device->compressionDeltas();
        QTreeWidgetItem *ratio = addProperty(parent, tr("Compression ratio"), ratioText(deltas));
        ratio->setToolTip(0, tr("Compression ratio=Compressed size/Uncompressed size"));
        // updateCompressionData() addresses these two rows by position: compressed size first,
        // uncompressed size second. A change of order here must be made there too.
        addProperty(ratio, tr("Compressed size"), byteSizeText(deltas[1]));
        addProperty(ratio, tr("Uncompressed size"), byteSizeText(deltas[0]));
        // Hidden unless the device is compressed and its queried state is 1;
        // updateCompressionData() applies the same condition when the state changes.
        ratio->setHidden(!(device->isCompressed() && device->queryState(true) == 1));
        ratio->setExpanded(true);
    }
}

QTreeWidgetItem *CPropertiesWidget::findProperty(const QString &label) const
{
    // Walks the tree depth first, hidden rows included, and returns the first match. Where several
    // devices repeat a label, the topmost row wins. The iterator accepts only a non-const tree,
    // hence the cast; nothing is modified here.
    for (QTreeWidgetItemIterator it(const_cast<CPropertiesWidget *>(this)); *it; ++it) {
        if ((*it)->text(0) == label)
            return *it;
    }
    return nullptr;
}

QTreeWidgetItem *CPropertiesWidget::setPropertyValue(const QString &label, const QString &value, bool hide)
{
    // The label must be the same translated text the row was built with. If the current section
    // has no such row, nothing happens and the result is null.
    QTreeWidgetItem *row = findProperty(label);
    if (row) {
        row->setText(1, value);
        row->setHidden(hide);
    }
    return row;
}

void CPropertiesWidget::setPropertyEnabled(const QString &label, Qt::ItemFlags flags)
{
    if (QTreeWidgetItem *row = findProperty(label))
        row->setFlags(flags);
}

CUsbHubItem *CPropertiesWidget::shownPort() const
{
    // Null for a server, a device or an empty pane, which lets the port updates return early.
    return shownItem && shownItem->type() == CAbstractUsbItem::PortRowType ? static_cast<CUsbHubItem *>(shownItem)
                                                                           : nullptr;
}

void CPropertiesWidget::updatePrinter()
{
    const CUsbHubItem *port = shownPort();
    if (!port)
        return;
    // An empty cached printer text both hides the printer row and greys Print-On-Demand.
    const bool printer = !port->cachedPrinterText().isEmpty();
    setPropertyValue(tr("Printer"), port->deviceOnServerText(), !printer);
    setPropertyEnabled(tr("Print-On-Demand"), printer ? Qt::ItemIsEnabled : Qt::NoItemFlags);
}

void CPropertiesWidget::updateTransferData(CUsbDevSrvItem *devSrvItem)
{
    // Updates may come for any server; only the one on display has rows here. The rates are
    // changed in place, so the rest of the tree stays untouched.
    if (!devSrvItem || devSrvItem != shownItem)
        return;
    const bool idle = devSrvItem->activatedDeviceCount() == 0;
    setPropertyValue(tr("Send rate"), devSrvItem->sendRateText(), idle);
    setPropertyValue(tr("Receive rate"), devSrvItem->receiveRateText(), idle);
}

void CPropertiesWidget::updateCompressionData(CUsbDeviceItem *devItem)
{
    // Matches only a device shown by itself, not one listed inside a port section.
    if (!devItem || devItem != shownItem)
        return;
    const bool hide = !devItem->isCompressed() || devItem->queryState(true) != 1;
    QTreeWidgetItem *ratio = setPropertyValue(tr("Compression ratio"), ratioText(devItem->compressionDeltas()), hide);
    // The row is missing when the section was built without a device record or for a server
    // without compression.
    if (!ratio)
        return;
    const std::array<quint64, 2> deltas = devItem->compressionDeltas();
    if (ratio->childCount() > 0)
        ratio->child(0)->setText(1, byteSizeText(deltas[1]));
    if (ratio->childCount() > 1)
        ratio->child(1)->setText(1, byteSizeText(deltas[0]));
}

void CPropertiesWidget::updateName(QString name)
{
    // Rows with this label exist only as device entries of a port section, so in other panes the
    // call changes nothing.
    setPropertyValue(tr("Name"), name, false);
}

void CPropertiesWidget::updatePrintOnDemand(QString value)
{
    const CUsbHubItem *port = shownPort();
    if (!port)
        return;
    setPropertyValue(tr("Print-On-Demand"), value, false);
    // The flags follow the printer text, not the value passed in: without a printer the row stays
    // greyed even if the value is "On".
    setPropertyEnabled(tr("Print-On-Demand"),
                       port->cachedPrinterText().isEmpty() ? Qt::NoItemFlags : Qt::ItemIsEnabled);
}

void CPropertiesWidget::updateConnectionTimeout(QString value, QBrush fg)
{
    // Null while a server, a device or nothing is shown.
    if (!m_connectionTimeoutItem)
        return;
    m_connectionTimeoutItem->setText(1, value);
    setValueBrush(m_connectionTimeoutItem, fg);
    // An empty value hides the row and a later one brings it back, without a rebuild.
    m_connectionTimeoutItem->setHidden(value.isEmpty());
}

void CPropertiesWidget::setExpandedInProperties(QTreeWidgetItem *item, bool expanded)
{
    CUsbHubItem *port = shownPort();
    QTreeWidgetItem *parent = item ? item->parent() : nullptr;
    // The slots report every row of the tree. Only a direct child of the "Devices connected" row
    // stands for a device; the group rows and a compression ratio row are ignored here.
    if (!port || !parent || parent->text(0) != tr("Devices connected"))
        return;
    const int index = parent->indexOfChild(item);
    // The third entry has index 2 and maps to port->child(2). The child may be null or of another
    // type, so both are tested before the cast.
    QTreeWidgetItem *row = port->child(index);
    if (row && row->type() == CAbstractUsbItem::DeviceRowType)
        static_cast<CUsbDeviceItem *>(row)->expandedInProperties = expanded;
}

void CPropertiesWidget::slotItemExpanded(QTreeWidgetItem *item)
{
    setExpandedInProperties(item, true);
}

void CPropertiesWidget::slotItemCollapsed(QTreeWidgetItem *item)
{
    // The stored false makes the next addPortSection() leave this device's entry closed.
    setExpandedInProperties(item, false);
}
