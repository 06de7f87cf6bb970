#pragma once

// What the state-cycle, row-timer and rate-worker tests share: a fake
// service whose request port the settings name, a main list with one live
// server of hand-made devices, and a recorder of the list's notices.
//
//   StateCycleRig rig;
//   QVERIFY2(rig.start(script, &error), qPrintable(error));
//   CUsbDevSrvItem *row = rig.addServer(QHostAddress("192.0.2.10"), {hand});

#include "devicerig.h"

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>

#include <tests/support/fakeservice.h>

#include <QCoreApplication>
#include <QList>
#include <QSettings>
#include <QString>
#include <QtTest>

#include <memory>

struct TrayNotice
{
    QString title;
    QString text;
    int icon = 0;
    int timeoutMs = 0;
};

inline QSettings systemSettings()
{
    return QSettings(QSettings::SystemScope, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

// The options group of the system scope, which every reader falls back to.
inline void setOption(const QString &key, const QVariant &value)
{
    QSettings settings = systemSettings();
    settings.setValue(QStringLiteral("options/") + key, value);
}

class StateCycleRig
{
public:
    // The request port is read when the list is made: start first.
    [[nodiscard]] bool start(const FakeService::Script &script, QString *error)
    {
        FakeService::Script quiet = script;
        quiet.notificationChannel = false;
        if (!service.start(quiet, error))
            return false;
        setOption(QStringLiteral("requestSrvPort"), unsigned(service.requestPort()));
        widget = std::make_unique<CUsbDevSrvWidget>();
        addMainColumns(*widget);
        QObject::connect(widget.get(), &CUsbDevSrvWidget::showTrayIconMessage, widget.get(),
                         [this](const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon,
                                int timeoutMs) { notices.append({title, text, int(icon), timeoutMs}); });
        return true;
    }

    CUsbDevSrvItem *addServer(const QHostAddress &address, const QList<HandDevice> &devices,
                              const QString &name = QString())
    {
        CUsbDeviceServer *server = makeServer(address);
        KvxDeviceInfo info;
        info.product = QStringLiteral("KVX RYX Hub 4");
        info.name = name;
        info.numberOfPorts = 4;
        server->setDeviceInfo(info);
        server->setVersionWords(4, 0, 0, 0);
        for (const HandDevice &hand : devices)
            addDevice(*server, hand);
        return widget->addDeviceServer(server, true);
    }

    // The requests that the rows posted when they were made are answered.
    void settle(int expectedStateRequests)
    {
        QTRY_COMPARE_WITH_TIMEOUT(service.frames(RyxLocal::CmdState2).size(), expectedStateRequests, 5000);
        QTest::qWait(100);
    }

    ~StateCycleRig()
    {
        if (widget)
            widget->clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    FakeService service;
    std::unique_ptr<CUsbDevSrvWidget> widget;
    QList<TrayNotice> notices;
};

inline HandDevice handDevice(uint32_t port, uint16_t vendorId, uint8_t addr = 1)
{
    HandDevice hand;
    hand.port = port;
    hand.vendorId = vendorId;
    hand.addr = addr;
    hand.encrypted = false;
    return hand;
}
