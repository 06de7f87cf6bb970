/*
 * Resolves a row's names through the shared UsbIdDatabase, handing it the ids and strings that the
 * row's class supplies by overriding the virtual getters; without overrides these are 0 and empty.
 */
#include "cabstractusbitem.h"

#include <manager/src/cusbdevsrvwidget.h>
#include <manager/src/usbiddatabase.h>

CAbstractUsbItem::CAbstractUsbItem(QTreeWidgetItem *parent, int type)
    : QTreeWidgetItem(parent, type)
{
}

QString CAbstractUsbItem::manufacturerName(bool withUnknown, bool html) const
{
    return UsbIdDatabase::global().manufacturerName(vendorId(), reportedManufacturer(), withUnknown, html);
}

QString CAbstractUsbItem::productName(bool withUnknown, bool html) const
{
    return UsbIdDatabase::global().productName(vendorId(), productId(), reportedProduct(), withUnknown, html);
}

QString CAbstractUsbItem::deviceName() const
{
    return UsbIdDatabase::global().deviceName(vendorId(), productId(), reportedManufacturer(), reportedProduct());
}

CUsbDevSrvWidget *CAbstractUsbItem::devSrvWidget() const
{
    // Also null when the row sits in a tree widget of another class.
    return qobject_cast<CUsbDevSrvWidget *>(treeWidget());
}
