#pragma once

// The manager's USB names: vendors, products and device classes read from
// files in the public usb.ids layout, with the maker's override file first.
// Filled once at start on the GUI thread and only read afterwards (no lock).
//   (void)loadUsbIds(dataDir + "/usb.ids");
//   (void)loadUsbIds(dataDir + "/extra_usb.ids");
//   label = UsbIdDatabase::global().productName(vid, pid, descriptorText, true, false);

#include <QString>

#include <map>

// Vendor, product and class tables. A later entry of the same code replaces
// the earlier one, so the override file, read second, wins in the class
// table too.
class UsbIdDatabase
{
public:
    struct Product
    {
        QString name;
        // The four-digit codes below a product; read, shown nowhere.
        std::map<quint16, QString> codes;
    };
    struct Vendor
    {
        QString name;
        std::map<quint16, Product> products;
    };
    struct SubClass
    {
        QString name;
        std::map<quint8, QString> protocols;
    };
    struct UsbClass
    {
        QString name;
        std::map<quint8, SubClass> subClasses;
    };

    // The tables that loadUsbIds fills and the rows read.
    static const UsbIdDatabase &global();

    // 0 when read (also when the reading stopped at an unknown top-level
    // line), -1 when the file cannot be opened. A path containing
    // "extra_usb.ids" fills the override vendors, any other the base ones.
    [[nodiscard]] int load(const QString &path);

    // The naming rules of the device rows. deviceString is the device's own
    // text (its string descriptor, or the cached text of a row without live
    // record), still uncleaned.
    QString manufacturerName(quint16 vendorId, const QString &deviceString, bool withUnknown, bool html) const;
    QString productName(quint16 vendorId, quint16 productId, const QString &deviceString, bool withUnknown,
                        bool html) const;
    // Manufacturer without unknown text, a blank, product with it; no
    // escaping.
    QString deviceName(quint16 vendorId, quint16 productId, const QString &manufacturerString,
                       const QString &productString) const;
    // The class table's name; else, for the built-in codes, the built-in
    // name; else empty or, with withUnknown, "<Unknown>" (escaped with html).
    QString classText(quint8 classCode, bool withUnknown, bool html) const;

    const std::map<quint16, Vendor> &baseVendors() const { return m_baseVendors; }
    const std::map<quint16, Vendor> &overrideVendors() const { return m_overrideVendors; }
    const std::map<quint8, UsbClass> &classes() const { return m_classes; }

private:
    std::map<quint16, Vendor> m_baseVendors;
    std::map<quint16, Vendor> m_overrideVendors;
    std::map<quint8, UsbClass> m_classes;
};

// Reads path into UsbIdDatabase::global(); the result of UsbIdDatabase::load.
[[nodiscard]] int loadUsbIds(const QString &path);

// No vendor and product pair list is loaded on this platform: always false.
bool isInDevicePairList(quint16 vendorId, quint16 productId);

// UsbIdDatabase::global().classText.
QString usbClassText(quint8 classCode, bool withUnknown, bool html);
