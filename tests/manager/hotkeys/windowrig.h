#pragma once

// The main window after its service wait, with one device server added by
// hand; a test adds the port rows it needs to the server's row.
//   WindowRig rig;
//   QVERIFY(rig.open(service, QHostAddress("192.0.2.10")));
//   new CUsbHubItem(4, rig.addServerRow());

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/fakeservice.h>

#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>

#include <QApplication>
#include <QHostAddress>
#include <QTest>

#include <memory>

struct WindowRig
{
    ~WindowRig() { close(); }

    // False when the wait did not end with a greeting and no box open.
    [[nodiscard]] bool open(const FakeService &service, const QHostAddress &address)
    {
        const int greetings = service.greetings();
        window = std::make_unique<CVUsbManager>();
        window->show();
        if (!QTest::qWaitFor(
                [&] { return service.greetings() > greetings && !QApplication::activeModalWidget(); }, 10000))
            return false;
        server = makeServer(address);
        m_address = address;
        return true;
    }

    // The server's row with the ports of its devices; once, or again after
    // the row was deleted.
    CUsbDevSrvItem *addServerRow() const { return window->m_devSrvWidget->addDeviceServer(server, true); }

    [[nodiscard]] bool selectPort(int number) const
    {
        CUsbHubItem *port = window->m_devSrvWidget->findHubItem(m_address, number);
        if (!port)
            return false;
        window->m_devSrvWidget->clearSelection();
        port->setSelected(true);
        return true;
    }

    void close()
    {
        if (window)
            window->m_devSrvWidget->clear();
        window.reset();
        if (server)
            server->release();
        server = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::unique_ptr<CVUsbManager> window;
    CUsbDeviceServer *server = nullptr;

private:
    QHostAddress m_address;
};
