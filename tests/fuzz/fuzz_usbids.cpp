// The USB ID file reader over an arbitrary file: the input is written to a
// file of its own, since the reader takes a path.

#include "fuzzinput.h"

#include <cli/src/usbids.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static const QString path = dir.path() + QStringLiteral("/usb.ids");
    (void)fuzzBytes(data, size);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    const std::unique_ptr<UsbIdTable> table = loadUsbIds(path);
    if (!table)
        std::abort();
    for (auto vendor = table->cbegin(); vendor != table->cend(); ++vendor) {
        (void)usbVendorName(*table, vendor.key());
        for (auto product = vendor->products.cbegin(); product != vendor->products.cend(); ++product)
            (void)usbProductName(*table, vendor.key(), product.key());
    }
    (void)usbProductName(*table, 0xFFFF, 0xFFFF);
    return 0;
}
