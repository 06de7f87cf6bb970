#pragma once

// ryxservice, the simulated device server and the driver stand-in as
// processes for the service tests, with the settings in a sandbox and the
// local ports on free numbers; the port of the echo device (4) is keyed.
// Each test function runs in a child of its own (as root): a private mount
// namespace, where the system log is captured and /etc may be a copy, and
// a private network, where the service's ports collide with nothing.
//
//   RYX_RUN_AS_SERVICE_HOST(ServiceRun::runInChild());
//   ServiceRig rig;
//   QVERIFY2(rig.start(&error, true), qPrintable(error));
//   const TestProcess::Run run = rig.ryxm({"-c", "activate 127.0.0.1 4", "-k", ServiceRun::PortKey});

#include <tests/support/freeport.h>
#include <tests/support/programrig.h>
#include <tests/support/servicehost.h>
#include <tests/support/testprocess.h>

#include <platform/devserver/simdevicetable.h>

#include <core/local/cryxservicerequest.h>
#include <core/local/localpayloadcodec.h>
#include <core/local/localreplycodec.h>
#include <core/protocol/varadeviceserver.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfo.h>
#include <core/records/inaddr.h>
#include <core/util/settingskeys.h>

#include <QFile>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <pwd.h>
#include <sys/types.h>

namespace ServiceRun {

inline constexpr int StopTimeoutMs = 20000;
inline constexpr uint32_t EchoPort = 4;
inline constexpr char PortKey[] = "s3cret";

using TestProcess::buildPath;
using TestProcess::toolPath;

// Runs a command to its end; its exit code, -1 when it did not end normally.
inline int runCommand(const QStringList &command, QString *output = nullptr, int timeoutMs = StopTimeoutMs,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    return TestProcess::runCommand(command, output, timeoutMs, environment);
}

// The device record as the manager builds it before "CmdPlugin": a session
// of its own to the server, the port's device filled in from the list.
inline bool managerRecord(uint16_t serverPort, DEVICE_INFO &info, QString *error)
{
    SimDevice echoDevice;
    for (const SimDevice &device : SimDeviceTable::builtIn().devices) {
        if (device.port == EchoPort)
            echoDevice = device;
    }
    InAddr address;
    address.kind = InAddrIpv4;
    address.ipv4Address = {127, 0, 0, 1};
    address.ipv4Port = serverPort;
    VARADeviceServer session;
    session.setServerAddress(address);
    session.setPlainPort(serverPort);
    session.setPortKey(EchoPort, QByteArray(PortKey));

    info = DEVICE_INFO();
    info.server = toVaraAddress(QHostAddress(QHostAddress::LocalHost), serverPort);
    info.portNumber = EchoPort;
    info.idVendor = echoDevice.vendorId();
    info.idProduct = echoDevice.productId();
    info.interfaceNumber = -1;
    info.ownerName = QStringLiteral("tester@ryxhost");
    info.portKey = QByteArray(PortKey);
    const ServiceResult result = session.getDeviceInfo(info, 5000, false);
    if (result != ResultSuccess)
        *error = QStringLiteral("getDeviceInfo of port %1: %2").arg(EchoPort).arg(result);
    return result == ResultSuccess;
}

// "CmdState2" for the record; false without an answer.
inline bool deviceState2(const DEVICE_INFO &info, VaraDeviceState &state)
{
    CRyxServiceRequest request;
    QByteArray reply;
    if (request.sendFrame(RyxLocal::CmdState2, LocalPayloadCodec::encodeDevice(info), &reply) != ResultSuccess)
        return false;
    DEVICE_INFO echoed;
    return LocalReplyCodec::decodeState2(reply, echoed, state) == ResultSuccess;
}

// A user of the private /etc copy (no home, no group of its own) for what
// another uid does; false with the tool's output.
inline bool addUser(const char *name, uid_t &uid, gid_t &gid, QString *error)
{
    if (runCommand({QStringLiteral("useradd"), QStringLiteral("-M"), QStringLiteral("-N"), QStringLiteral("-r"),
                    QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin"), QLatin1String(name)},
                   error)
        != 0)
        return false;
    const passwd *entry = ::getpwnam(name);
    if (!entry) {
        *error = QStringLiteral("useradd made no %1").arg(QLatin1String(name));
        return false;
    }
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    return true;
}

// Outside: the current function and row in a child of its own, whose log
// is shown but for Qt Test's frame lines (all of it when it failed).
inline void runInChild(int timeoutMs = TestProcess::ChildTimeoutMs)
{
    ServiceHost::runChild(
        "needs root: namespaces of its own, setpriv and users of its own",
        {"ip", "setpriv", "mount", "cp", "groupadd", "useradd"},
        [](const QByteArray &line) {
            const bool frame = line.isEmpty() || line.startsWith("********* ") || line.startsWith("Config: ")
                || line.startsWith("PASS   : ") || line.startsWith("Totals: ");
            return !frame;
        },
        timeoutMs);
}


} // namespace ServiceRun

// One run of the programs: the sandboxed settings with free ports, the
// simulated device server, the driver stand-in and ryxservice, each a
// process, stopped by the destructor.
class ServiceRig : public ProgramRig
{
public:
    ServiceRig()
        : ProgramRig(Settings::Sandbox)
    {
        // The kit's runtime directory decides who may reach the control
        // socket, not this folder.
        (void)QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                  | QFile::ExeOther);
    }

    // Free ports into both settings files, and further service keys.
    bool configure(QString *error, const QVariantMap &serviceKeys = {})
    {
        if (!isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        // Below the range of outgoing ports: a port the kernel handed out
        // here could go to another test's connection before the service
        // listens on it.
        const quint16 hostPort = freePort();
        m_requestPort = freePort();
        m_notificationPort = freePort();
        if (hostPort == 0 || m_requestPort == 0 || m_notificationPort == 0) {
            *error = QStringLiteral("no free port");
            return false;
        }
        {
            QSettings manager(QSettings::NativeFormat, QSettings::SystemScope,
                              QString::fromLatin1(SettingsKeys::organization),
                              QString::fromLatin1(SettingsKeys::managerApplication));
            manager.setValue(QStringLiteral("options/requestSrvPort"), unsigned(m_requestPort));
            manager.setValue(QStringLiteral("options/notificationSrvPort"), unsigned(m_notificationPort));
        }
        QSettings service(QSettings::NativeFormat, QSettings::SystemScope,
                          QString::fromLatin1(SettingsKeys::organization),
                          QString::fromLatin1(SettingsKeys::serviceApplication));
        service.setValue(QStringLiteral("serviceSrvPort"), unsigned(hostPort));
        for (auto it = serviceKeys.begin(); it != serviceKeys.end(); ++it)
            service.setValue(it.key(), it.value());
        service.sync();
        return service.status() == QSettings::NoError;
    }

    // configure, the simulated server when withServer, the stand-in and the
    // service, as most cases want them.
    bool start(QString *error, bool withServer = false, const QVariantMap &serviceKeys = {})
    {
        return configure(error, serviceKeys) && (!withServer || startServer(error)) && startVhci(error)
            && startService(error);
    }

    quint16 requestPort() const { return m_requestPort; }
    quint16 notificationPort() const { return m_notificationPort; }

    // ryxdevserver on a free port; the echo device of port 4 is shown only
    // to a client with the port's key.
    bool startServer(QString *error)
    {
        QFile table(path("table.json"));
        const QByteArray json =
            QByteArray(R"({"ports": [{"port": 4, "name": "Echo", "key": ")") + ServiceRun::PortKey + "\"}]}";
        if (!table.open(QIODevice::WriteOnly) || table.write(json) < 0) {
            *error = QStringLiteral("cannot write the device table");
            return false;
        }
        table.close();
        return ProgramRig::startServer({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--tls-port"),
                                        QStringLiteral("0"), QStringLiteral("--table"), table.fileName()},
                                       error);
    }

    using ProgramRig::startService;
    bool startService(QString *error) { return startService(m_requestPort, error); }

    // The stand-in's control command; its exit code and output.
    int vhciControl(const QStringList &arguments, QString *output)
    {
        return ServiceRun::runCommand(QStringList{ServiceRun::buildPath("platform/vhci/ryxvhci"),
                                                  QStringLiteral("--socket"), vhciSocket()}
                                          + arguments,
                                      output, ServiceRun::StopTimeoutMs);
    }

    // ryxservice with these arguments, to its end, as root or run through
    // setpriv under uid (and gid) when uid is not 0.
    int runService(const QStringList &arguments, QString *output, uid_t uid = 0, gid_t gid = 0)
    {
        QStringList command;
        if (uid != 0)
            command << asUser(uid, gid);
        command << ServiceRun::buildPath("service/ryxservice") << arguments;
        return ServiceRun::runCommand(command, output, ServiceRun::StopTimeoutMs, environment());
    }

    // ryxm with these arguments to its end, with the rig's settings, as
    // root or through setpriv under uid (and gid) when uid is not 0.
    TestProcess::Run ryxm(const QStringList &arguments, uid_t uid = 0, gid_t gid = 0,
                          int timeoutMs = ServiceRun::StopTimeoutMs) const
    {
        QStringList command;
        if (uid != 0)
            command << asUser(uid, gid);
        command << ServiceRun::buildPath("cli/ryxm") << arguments;
        return TestProcess::run(command, environment(), timeoutMs);
    }

    static QStringList asUser(uid_t uid, gid_t gid)
    {
        return {ServiceRun::toolPath(QStringLiteral("setpriv")), QStringLiteral("--reuid=%1").arg(uid),
                QStringLiteral("--regid=%1").arg(gid), QStringLiteral("--clear-groups"), QStringLiteral("--")};
    }

private:
    quint16 m_requestPort = 0;
    quint16 m_notificationPort = 0;
};
