#pragma once

// The two hosts of a port-request road: A is the test's network, B another
// one (othernetwork.h), joined by a veth pair; each runs ryxvhci and
// ryxservice -e, B also the simulated device server with the built-in
// table, and a plain client of B's notification channel stands for B's
// manager. The commands go to the service of the network that the calling
// thread is in.
//
//   RequestHosts hosts;
//   QVERIFY2(hosts.start(sandbox, managerKeys, &error), qPrintable(error));
//   NetworkScope inB(&hosts.other);
//   QCOMPARE(RequestHosts::portCommand(RyxLocal::CmdPlugin, info), ResultSuccess);

#include <tests/core/net/privatenetwork.h>
#include <tests/support/hostrig.h>
#include <tests/support/networkscope.h>
#include <tests/support/notificationrecorder.h>
#include <tests/support/othernetwork.h>
#include <tests/support/testsettings.h>

#include <platform/devserver/simdeviceserver.h>
#include <platform/devserver/simdevicetable.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/protocol/requestdeviceinfo.h>
#include <core/records/deviceinfo.h>
#include <core/util/serviceresult.h>

#include <QHostAddress>
#include <QString>
#include <QTest>
#include <QVariantMap>

class RequestHosts
{
public:
    static constexpr quint16 RequestPort = 9301; // the default: the networks are the child's own
    // A plug-in claims the device on the server before it answers; under
    // the sanitizers that can take longer than the usual 10 s.
    static constexpr int PluginReplyTimeoutMs = 30000;
    static constexpr int GreetingTimeoutMs = 15000;

    static QHostAddress hostA() { return QHostAddress(QStringLiteral("10.77.0.1")); }
    static QHostAddress hostB() { return QHostAddress(QStringLiteral("10.77.0.2")); }

    // managerKeys go into both hosts' manager files, where the services
    // read them.
    [[nodiscard]] bool start(const TestSettingsSandbox &sandbox, const QVariantMap &managerKeys, QString *error)
    {
        if (!other.create(error)
            || !other.linkTo(QStringLiteral("hra"), hostA().toString() + QStringLiteral("/24"), QStringLiteral("hrb"),
                             hostB().toString() + QStringLiteral("/24"), error))
            return false;
        if (!PrivateNetwork::waitForCarrier({QStringLiteral("hra")})) {
            *error = QStringLiteral("no carrier on hra");
            return false;
        }
        {
            NetworkScope inB(&other);
            SimServerConfig config;
            config.ipv4Address = hostB().toIPv4Address();
            if (!inB.isEntered() || !sim.start(config, error))
                return false;
        }
        sim.setTable(SimDeviceTable::builtIn());
        for (HostRig *host : {&a, &b}) {
            if (!host->configure(sandbox, managerKeys, QVariantMap(), error) || !host->startVhci(error)
                || !host->startService(RequestPort, error))
                return false;
        }
        // B's sockets first: whatever A opens later while the event loop
        // runs stays in A's network.
        {
            NetworkScope inB(&other);
            if (!managerB.connectToService()) {
                *error = QStringLiteral("no notification connection to B's service");
                return false;
            }
        }
        if (!QTest::qWaitFor([this] { return managerB.greeted(); }, GreetingTimeoutMs)) {
            *error = QStringLiteral("B's service did not greet");
            return false;
        }
        return true;
    }

    // A port command ("CmdPlugin", "CmdDeactivate"); the service's result.
    static ServiceResult portCommand(quint16 command, const DEVICE_INFO &info)
    {
        CRyxServiceRequest request(3000, PluginReplyTimeoutMs);
        QByteArray reply;
        const ServiceResult sent = request.sendFrame(command, LocalPayloadCodec::encodeDevice(info), &reply);
        if (sent != ResultSuccess)
            return sent;
        ServiceResult result = ResultUnknownError;
        return LocalReplyCodec::decodeResult(reply, result) == ResultSuccess ? result : ResultUnknownError;
    }

    // A request command (13 to 16); whether the service took it.
    static ServiceResult requestCommand(quint16 command, const REQUEST_DEVICE_INFO &request)
    {
        CRyxServiceRequest sender(3000, 10000);
        QByteArray reply;
        return sender.sendFrame(command, LocalPayloadCodec::encodeRequest(request), &reply);
    }

    // Declared in the order of the start; stopped the other way round.
    OtherNetwork other;
    SimDeviceServer sim;
    HostRig a{nullptr};
    HostRig b{&other};
    NotificationRecorder managerB;
};
