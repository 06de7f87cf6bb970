#pragma once

// Base of the port and device rows of the device tree: what both answer
// about their server and their USB ids, and the names built from the ID
// files and the device's own strings.
//
//   const QString label = row->deviceName();   // "Maker Product"

#include <QHostAddress>
#include <QString>
#include <QTreeWidgetItem>

#include <cstdint>

class CUsbDevSrvWidget;

class CAbstractUsbItem : public QTreeWidgetItem
{
public:
    // Row types, so that operator< and the finders tell the classes apart
    // without a cast.
    enum RowType { ServerRowType = QTreeWidgetItem::UserType + 1, PortRowType, DeviceRowType };

    CAbstractUsbItem(QTreeWidgetItem *parent, int type);
    ~CAbstractUsbItem() override = default;

    virtual QHostAddress serverAddress() const = 0;
    virtual QString name() const = 0;
    virtual uint16_t vendorId() const { return 0; }
    virtual uint16_t productId() const { return 0; }
    virtual uint16_t serverPort() const = 0;
    virtual uint16_t serverSslPort() const = 0;
    virtual QString portKey() const = 0;

    QString manufacturerName(bool withUnknown, bool html) const;
    QString productName(bool withUnknown, bool html) const;
    QString deviceName() const;

    // The tree widget that holds the row, null outside one.
    CUsbDevSrvWidget *devSrvWidget() const;

protected:
    // The device's own strings, uncleaned: the descriptor of a live record,
    // else the cached entry's text; empty for rows without a device.
    virtual QString reportedManufacturer() const { return QString(); }
    virtual QString reportedProduct() const { return QString(); }
};
