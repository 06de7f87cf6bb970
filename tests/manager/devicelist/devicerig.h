#pragma once

// What the device-list tests share: a session filled by hand with devices
// whose every field differs, the icon set and meta types, and a tree with
// the main list's two columns.
//
//   std::unique_ptr<CUsbDeviceServer> server = makeServer(QHostAddress("192.0.2.10"));
//   addDevice(*server, sampleDevice());

#include <manager/src/cusbdeviceserver.h>
#include <manager/src/cusbdevsrvwidget.h>
#include <manager/src/devicelisticons.h>
#include <manager/src/devicelistmetatypes.h>

#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicedescriptorcodec.h>
#include <core/protocol/varadevicelist.h>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

struct HandDevice
{
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    uint16_t bcdDevice = 0x0102;
    uint16_t bcdUSB = 0x0200;
    uint8_t maxPacketSize0 = 64;
    uint8_t busno = 7;
    uint8_t addr = 5;
    uint8_t speed = 3;
    uint32_t port = 3;
    bool encrypted = true;
    bool inUse = false;
    QString manufacturer = QStringLiteral("Maker");
    QString product = QStringLiteral("Gadget");
    QString serial = QStringLiteral("SN-42");
};

// An interface-association device (0xEF/2/1) with two interfaces, 3/1/2 and
// 8/6/0x50, and an association over both.
inline VARADevice *addDevice(CUsbDeviceServer &server, const HandDevice &hand)
{
    VARADevice *device = server.createDevice(hand.busno, hand.addr);
    UsbDeviceDescriptor descriptor;
    descriptor.bLength = 18;
    descriptor.bDescriptorType = 1;
    descriptor.bcdUSB = hand.bcdUSB;
    descriptor.bDeviceClass = 0xEF;
    descriptor.bDeviceSubClass = 2;
    descriptor.bDeviceProtocol = 1;
    descriptor.bMaxPacketSize0 = hand.maxPacketSize0;
    descriptor.idVendor = hand.vendorId;
    descriptor.idProduct = hand.productId;
    descriptor.bcdDevice = hand.bcdDevice;
    descriptor.iManufacturer = 1;
    descriptor.iProduct = 2;
    descriptor.iSerialNumber = hand.serial.isNull() ? 0 : 3;
    descriptor.bNumConfigurations = 1;
    device->setDeviceDescriptor(descriptor);
    device->setPortNumber(hand.port);
    device->setSpeed(hand.speed);
    device->setEncrypted(hand.encrypted ? 1 : 0);
    device->setInUse(hand.inUse ? 1 : 0);
    device->setStringDescriptor(1, hand.manufacturer);
    device->setStringDescriptor(2, hand.product);
    if (!hand.serial.isNull())
        device->setStringDescriptor(3, hand.serial);
    const uint8_t configuration[] = {
        9, 2, 9 + 8 + 9 + 9, 0, 2, 1, 0, 0x80, 50,  // configuration, 2 interfaces
        8, 0x0B, 0, 2, 3, 1, 2, 0,                  // association over interfaces 0 and 1
        9, 4, 0, 0, 0, 3, 1, 2, 0,                  // interface 0
        9, 4, 1, 0, 0, 8, 6, 0x50, 0,               // interface 1
    };
    std::vector<uint8_t> strings;
    if (!device->parseConfigDescriptor(QByteArrayView(configuration, sizeof configuration), strings))
        qWarning("hand-made configuration refused");
    return device;
}

// Released by the caller (release(), never delete while rows may hold it).
inline CUsbDeviceServer *makeServer(const QHostAddress &address, uint16_t port = 9200, uint16_t tlsPort = 9443)
{
    auto *server = new CUsbDeviceServer(KvxDeviceInfo(), address, port);
    server->setTlsPort(tlsPort);
    return server;
}

inline void setUpDeviceList()
{
    registerDeviceListMetaTypes();
    loadDeviceListIcons();
}

inline void addMainColumns(CUsbDevSrvWidget &widget)
{
    widget.addColumn(QStringLiteral("Device"));
    widget.addColumn(QObject::tr("Status"));
}
