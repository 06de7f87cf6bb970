// ryxservice: the daemon that plugs the devices of network device servers
// into the virtual USB host controller. The kit reads the command line;
// install and uninstall also leave their outcome in the system log.

#include <core/util/allocatortuning.h>
#include <service/src/cvusbservice.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

namespace {

enum class Switch { Install, Uninstall, Other };

// Only the first argument is the switch: a later "-i" is an argument of
// whatever command came first.
Switch switchOf(int argc, char **argv)
{
    if (argc < 2 || !argv[1])
        return Switch::Other;
    const QByteArray first(argv[1]);
    if (first == "-i" || first == "-install")
        return Switch::Install;
    if (first == "-u" || first == "-uninstall")
        return Switch::Uninstall;
    return Switch::Other;
}

QString messageText(const char *text)
{
    return QCoreApplication::translate("main", text).arg(CVUSBService::name());
}

} // namespace

int main(int argc, char **argv)
{
    tuneAllocatorForUrbs();
    qputenv("QT_EVENT_DISPATCHER_CORE_FOUNDATION", "1");

    CVUSBService service(argc, argv);
    service.setServiceFlags(QtServiceBase::NeedsStopOnShutdown);

    switch (switchOf(argc, argv)) {
    case Switch::Install: {
        service.setStartupType(QtServiceBase::AutoStartup);
        const int result = service.exec();
        if (service.isInstalled())
            service.logMessage(messageText(QT_TRANSLATE_NOOP("main", "The %1 was installed.")), QtServiceBase::Success,
                               100);
        else
            service.logMessage(messageText(QT_TRANSLATE_NOOP("main", "The %1 could not be installed.")),
                               QtServiceBase::Error, 101);
        return result;
    }
    case Switch::Uninstall: {
        const int result = service.exec();
        if (!service.isInstalled())
            service.logMessage(messageText(QT_TRANSLATE_NOOP("main", "The %1 was removed.")), QtServiceBase::Success,
                               102);
        else
            service.logMessage(messageText(QT_TRANSLATE_NOOP("main", "The %1 could not be removed.")),
                               QtServiceBase::Error, 103);
        return result;
    }
    case Switch::Other:
        break;
    }
    return service.exec();
}
