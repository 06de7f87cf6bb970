#pragma once

// What the menu tests share: the main window against the fake service with
// an empty selection list, and server rows made from cache entries or from
// a hand-filled session, as the rules see them.
//
//   MenusRig rig;
//   QVERIFY(rig.start());
//   CUsbDevSrvItem *row = rig.cachedServer(QHostAddress("192.168.1.5"), 8);

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/fakeservice.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/testsettings.h>

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>
#include <manager/src/cservercache.h>
#include <manager/src/globalservercache.h>
#include <manager/src/managerseams.h>
#include <manager/src/mydeviceserver.h>

#include <QApplication>
#include <QMenu>
#include <QSettings>
#include <QtTest>

#include <memory>

class MenusRig
{
public:
    ~MenusRig()
    {
        if (window)
            window->m_devSrvWidget->clear();
        window.reset();
        mainWindow = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The window as a privileged user builds it; the rules ask the seam
    // afresh each time a menu opens.
    [[nodiscard]] bool start()
    {
        FakeService::Script script;
        script.greet = true;
        QString error;
        if (!service.start(script, &error) || !service.writePorts()) {
            qWarning() << error;
            return false;
        }
        ManagerSeams::setAdministrator(true);
        window = std::make_unique<CVUsbManager>();
        mainWindow = window.get();
        return QTest::qWaitFor(
            [this] { return service.greetings() == 1 && firstStart.answered() == 1 && !QApplication::activeModalWidget(); },
            15000);
    }

    CUsbDevSrvWidget *tree() const { return window->m_devSrvWidget; }

    // A row of the selection list as loaded: its ports and devices come
    // from the cache entry, without a live record.
    CUsbDevSrvItem *cachedServer(const QHostAddress &address, int ports)
    {
        KvxDeviceInfo info;
        info.product = QStringLiteral("KVX RYX Hub");
        info.numberOfPorts = uint16_t(ports);
        // The cache owns it: removing the server deletes it.
        MyDeviceServer *entry = globalServerCache().addOrUpdateServer(info, address, QString(), QString(), 9200, 9443);
        entry->addOrUpdatePort(0x1111, 0x2222, 1, false);
        return tree()->addMyDeviceServer(entry);
    }

    // A probed server with one hand-made device on port 3.
    CUsbDevSrvItem *liveServer(const QHostAddress &address, const HandDevice &hand, VARADevice **record = nullptr)
    {
        CUsbDeviceServer *server = makeServer(address);
        KvxDeviceInfo info;
        info.product = QStringLiteral("KVX RYX Hub");
        server->setDeviceInfo(info);
        VARADevice *device = addDevice(*server, hand);
        if (record)
            *record = device;
        // The rows hold the session from here on.
        return tree()->addDeviceServer(server, true);
    }

    void select(const QList<QTreeWidgetItem *> &items)
    {
        tree()->clearSelection();
        for (QTreeWidgetItem *item : items)
            item->setSelected(true);
    }

    TestSettingsSandbox sandbox;
    FakeService service;
    FirstStartAnswer firstStart;
    std::unique_ptr<CVUsbManager> window;
};

// The Import entry, which the window does not keep.
inline QAction *importAction(const CVUsbManager &window)
{
    for (QAction *action : window.m_selectionListMenu->actions()) {
        if (action->text() == QLatin1String("Import..."))
            return action;
    }
    return nullptr;
}

// The texts of the visible entries of the popup menu that opens next, which
// it then closes; "-" for a separator.
class PopupReader
{
public:
    PopupReader()
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            opened = true;
            for (QAction *action : menu->actions()) {
                if (action->isVisible())
                    entries.append(action->isSeparator() ? QStringLiteral("-") : action->text());
            }
            menu->close();
        });
        m_poll.start(10);
    }

    bool opened = false;
    QStringList entries;

private:
    QTimer m_poll;
};
