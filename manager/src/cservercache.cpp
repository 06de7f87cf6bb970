/*
 * Keeps one heap-allocated entry per address, so that a server's names, ports and descriptor texts
 * stay known without its session. A live server goes through updateFromServer(), which finds or
 * creates its entry, drops the cached ports its device list lacks, then adds or refreshes the
 * rest. Pointers handed out stay valid until removeServer() or clear() deletes the entry.
 */
#include "cservercache.h"

#include <manager/src/cusbdeviceserver.h>

#include <core/protocol/varadevice.h>
#include <core/protocol/varadevicelist.h>
#include <core/protocol/varadevicedescriptorcodec.h>

namespace {

// A 0 index keeps the stored text; a descriptor that never came gives "".
void takeString(const VARADevice &device, uint8_t index, QString &text)
{
    if (index == 0)
        return;
    const QString value = device.getStringDescriptor(index);
    text = value.isNull() ? QString(QLatin1String("")) : value;
}

} // namespace

CServerCache::~CServerCache()
{
    clear();
}

MyDeviceServer *CServerCache::findServer(const QHostAddress &address) const
{
    for (MyDeviceServer *server : m_servers) {
        if (server->address == address)
            return server;
    }
    return nullptr;
}

void CServerCache::removeServer(MyDeviceServer *server)
{
    // The entry leaves the list first, so a findServer() made while it is being destroyed no
    // longer meets it.
    m_servers.removeAll(server);
    delete server;
}

MyDeviceServer *CServerCache::addOrUpdateServer(const KvxDeviceInfo &info, const QHostAddress &address,
                                                const QString &dnsName, const QString &hostName, int port,
                                                int sslPort)
{
    MyDeviceServer *server = findServer(address);
    if (!server) {
        server = new MyDeviceServer;
        server->address = address;
        server->dnsName = dnsName;
        m_servers.append(server);
    } else if (!dnsName.isNull()) {
        server->dnsName = dnsName;
    }
    server->info = info;
    server->hostName = hostName;
    // The cast keeps the low 16 bits: 9200 stays 9200, while 65536 would become 0.
    server->port = uint16_t(port);
    server->sslPort = uint16_t(sslPort);
    return server;
}

MyDeviceServer *CServerCache::updateFromServer(CUsbDeviceServer *server, const QString &dnsName)
{
    const QByteArray reported = server->hostName();
    // The name ends at the first NUL: "abc" followed by padding gives "abc". Without a NUL the
    // whole array is the name.
    const qsizetype end = reported.indexOf('\0');
    MyDeviceServer *entry = addOrUpdateServer(server->deviceInfo(), getHostAddress(server), dnsName,
                                              QString::fromUtf8(end < 0 ? reported : reported.left(end)),
                                              server->plainPort(), server->tlsPort());

    // The session's receive thread may still write the list: walk it locked.
    const VARADeviceList::Locked devices = server->deviceList().locked();
    // The loop runs over a copy, so that removals from entry->ports cannot disturb the iteration.
    const QList<PORT_CACHE_ENTRY *> cached = entry->ports;
    for (PORT_CACHE_ENTRY *port : cached) {
        if (!server->findDevice(port->vendorId, port->productId, port->portNumber))
            entry->removePort(port);
    }
    for (size_t i = 0; i < devices->count(); ++i) {
        const VARADevice &device = *devices->at(i);
        PORT_CACHE_ENTRY *port = entry->addOrUpdatePort(device.getVendorId(), device.getProductId(),
                                                        int(device.portNumber()), device.inUse() != 0);
        // A device without a descriptor skips this block, so its port keeps the texts cached
        // earlier.
        if (const UsbDeviceDescriptor *descriptor = device.deviceDescriptor()) {
            takeString(device, descriptor->iManufacturer, port->manufacturer);
            takeString(device, descriptor->iProduct, port->product);
            takeString(device, descriptor->iSerialNumber, port->serialNumber);
        }
    }
    return entry;
}

void CServerCache::clear()
{
    qDeleteAll(m_servers);
    m_servers.clear();
}
