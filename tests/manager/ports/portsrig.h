#pragma once

// What the port-command tests share: the main window against the fake
// service, a simulated device server on 127.0.0.N whose rows the window's
// tree shows as a probed server, and a driver of the message boxes that the
// commands open.
//
//   PortsRig rig;
//   QVERIFY2(rig.start(script, &error), qPrintable(error));
//   CUsbDevSrvItem *row = rig.addSimServer(SimDeviceTable::builtIn(), &error);

#include <tests/manager/devicelist/devicerig.h>
#include <tests/support/fakeservice.h>
#include <tests/support/firststartanswer.h>
#include <tests/support/testsettings.h>

#include <manager/src/cusbdeviceitem.h>
#include <manager/src/cusbdeviceserver.h>
#include <manager/src/cusbdevsrvitem.h>
#include <manager/src/cusbhubitem.h>
#include <manager/src/cvusbmanager.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>
#include <platform/devserver/simslpresponder.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

// Answers every message box that opens with the button named for it, after
// running whileOpen once (as a user would take a while); records what it saw.
class BoxDriver
{
public:
    struct Seen
    {
        QString title;
        QString text;
        int icon = 0;
    };

    BoxDriver()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { poll(); });
        m_timer.start();
    }

    QList<Seen> seen;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    std::function<void()> whileOpen;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == m_last)
            return;
        m_last = box;
        seen.append({box->windowTitle(), box->text(), int(box->icon())});
        if (whileOpen) {
            std::function<void()> run = std::move(whileOpen);
            whileOpen = nullptr;
            run();
        }
        QAbstractButton *button = box->button(answer);
        if (!button)
            button = box->button(QMessageBox::Ok);
        if (!button)
            button = box->defaultButton();
        if (button)
            button->click();
        else
            box->reject();
    }

    QTimer m_timer;
    QPointer<QMessageBox> m_last;
};

class PortsRig
{
public:
    static constexpr const char *SimAddress = "127.0.0.2";

    ~PortsRig()
    {
        if (window)
            window->m_devSrvWidget->clear();
        window.reset();
        mainWindow = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        sim.stop();
        slp.stop();
    }

    // The service first: the window's channels read its ports once.
    [[nodiscard]] bool start(FakeService::Script script, QString *error)
    {
        script.greet = true;
        if (!service.start(script, error) || !service.writePorts())
            return false;
        // The probes and the row timers of these tests are short.
        QSettings user;
        user.setValue(QStringLiteral("options/waitForDescrTimeout"), 3000);
        user.setValue(QStringLiteral("options/testClaimDevTimeout"), 600);
        user.setValue(QStringLiteral("options/slotActivationTimeout"), 0);
        user.setValue(QStringLiteral("options/waitAfterPluginTimeout"), 200);
        user.setValue(QStringLiteral("options/slpReplyTimeout1"), 300);
        user.setValue(QStringLiteral("options/slpReplyTimeout2"), 100);
        user.sync();
        window = std::make_unique<CVUsbManager>();
        mainWindow = window.get();
        // The service wait ends with the hello.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && (service.greetings() < 1 || QApplication::activeModalWidget()))
            QTest::qWait(20);
        QTest::qWait(50);
        if (QApplication::activeModalWidget()) {
            *error = QStringLiteral("the service wait did not end");
            return false;
        }
        return true;
    }

    [[nodiscard]] bool startSim(const SimDeviceTable &table, bool withSlp, QString *error)
    {
        SimServerConfig config;
        config.ipv4Address = QHostAddress(QLatin1String(SimAddress)).toIPv4Address();
        config.plainPort = 9200;
        config.tlsPort = 9443;
        if (!sim.start(config, error))
            return false;
        sim.setTable(table);
        if (!withSlp)
            return true;
        SimSlpResponderConfig slpConfig;
        slpConfig.bindAddress = QHostAddress(QLatin1String(SimAddress));
        slpConfig.ports = "9200,0";
        return slp.start(slpConfig, error);
    }

    // A server object probed as the main window probes one.
    static CUsbDeviceServer *probedServer(const KvxDeviceInfo &info, QString *error)
    {
        auto *server = new CUsbDeviceServer(info, QHostAddress(QLatin1String(SimAddress)), 9200);
        QSignalSpy finished(server, &CUsbDeviceServer::getUsbDescrFinished);
        server->startGetDescr();
        if (!finished.wait(15000)) {
            *error = QStringLiteral("no probe result");
            server->release();
            return nullptr;
        }
        return server;
    }

    // described: the server has a description from discovery, so it is
    // probed by SLP before each activation.
    CUsbDevSrvItem *addSimServer(bool described, QString *error)
    {
        CUsbDeviceServer *server = probedServer(KvxDeviceInfo(), error);
        if (!server)
            return nullptr;
        if (described) {
            KvxDeviceInfo info;
            info.name = QStringLiteral("RYX-SIM");
            info.product = QStringLiteral("KVX RYX Hub 4");
            info.port = 9200;
            server->setDeviceInfo(info);
        }
        CUsbDevSrvItem *row = tree()->addDeviceServer(server, true);
        tree()->expandAll();
        return row;
    }

    CUsbDevSrvWidget *tree() const { return window->m_devSrvWidget; }
    QString statusText() const { return window->m_statusbar->currentMessage(); }
    QHostAddress simAddress() const { return QHostAddress(QLatin1String(SimAddress)); }
    CUsbHubItem *port(int number) const { return tree()->findHubItem(simAddress(), number); }

    void select(QTreeWidgetItem *item)
    {
        tree()->clearSelection();
        item->setSelected(true);
    }

    // Port commands in the order the service got them (state queries left out).
    QList<quint16> portCommands() const
    {
        QList<quint16> commands;
        for (const FakeService::Frame &frame : service.frames()) {
            if (frame.command >= RyxLocal::CmdPlugin && frame.command <= RyxLocal::CmdDeactivate)
                commands.append(frame.command);
        }
        return commands;
    }

    TestSettingsSandbox sandbox;
    FakeService service;
    SimDeviceServer sim;
    SimSlpResponder slp;
    // The fixture's selection list is empty.
    FirstStartAnswer firstStart;
    std::unique_ptr<CVUsbManager> window;
};
