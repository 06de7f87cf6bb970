/*
 * Supplies the helpers that commands share: the list of search ranges, the wording for device
 * states, the outcome expected of a service command, the local host name and line output. Apart
 * from the range list, which lives for the whole process, the functions keep no state of their own
 * and can be called in any order.
 */
#include "clioptions.h"

#include <core/local/cryxservicerequest.h>
#include <core/util/serviceresult.h>

#include <QCoreApplication>
#include <QHostInfo>

#include <algorithm>
#include <cstdio>

namespace {

void writeLine(FILE *stream, const QString &text)
{
    // Text and newline go into one buffer and out in one call. The length is taken after encoding,
    // since a character may need several bytes.
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // The process may end with exit() right after; and scripts read both
    // streams interleaved.
    std::fflush(stream);
}

} // namespace

QList<FindRange> &findRanges()
{
    // Created on the first call and returned by reference, so ranges appended by one caller are
    // seen by all later ones.
    static QList<FindRange> ranges;
    return ranges;
}

QString deviceStateName(VaraDeviceState state)
{
    switch (state) {
    case VaraStateActivating:
        return QCoreApplication::translate("QObject", "Activating");
    case VaraStateActivated:
        return QCoreApplication::translate("QObject", "Activated");
    case VaraStateStopped:
    case VaraStateStopped3:
        return QCoreApplication::translate("QObject", "Activated/Stopped");
    case VaraStateDeactivated:
    case VaraStateReleased:
        return QCoreApplication::translate("QObject", "Deactivated");
    case VaraStateAvailable:
    case VaraStateUnknown:
        return QCoreApplication::translate("QObject", "Not activated");
    }
    // A newer service's state.
    return QString();
}

QString deviceStateLine(VaraDeviceState state, uint8_t keyStatus)
{
    // Bit 0 matters only for the unknown state: key status 3 gives "Invalid key", 2 gives "Not
    // activated". An activated device keeps its name whatever the key status.
    const QString name = state == VaraStateUnknown && (keyStatus & 1) != 0
        ? QCoreApplication::translate("QObject", "Invalid key")
        : deviceStateName(state);
    return QCoreApplication::translate("QObject", "Device state")
        + QStringLiteral(" = \"%1\" (%2)").arg(name).arg(state);
}

VaraDeviceState expectedDeviceState(uint16_t command)
{
    switch (command) {
    case RyxLocal::CmdPlugin:
    case RyxLocal::CmdPluginEx:
        return VaraStateActivated;
    default:
        return VaraStateUnknown;
    }
}

ServiceResult failureCodeForCommand(uint16_t command)
{
    // A service command added later needs its own case here, or its failure is reported as an
    // invalid parameter.
    switch (command) {
    case RyxLocal::CmdPlugin:
    case RyxLocal::CmdPluginEx:
        return ResultActivationFailed;
    case RyxLocal::CmdPlugout:
    case RyxLocal::CmdEject:
    case RyxLocal::CmdDeactivate:
        return ResultDeactivationFailed;
    default:
        return ResultInvalidParameter;
    }
}

void getOwnerName(char16_t *buffer, int capacity)
{
    if (buffer == nullptr || capacity <= 0)
        return;
    QString name = QHostInfo::localHostName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    // One unit is kept back for the terminator. With capacity 4, "build.lan" is first cut to
    // "build", then to "bui"; with capacity 1 only the terminator is written.
    name.truncate(capacity - 1);
    const qsizetype length = std::min<qsizetype>(name.size(), capacity - 1);
    std::copy_n(reinterpret_cast<const char16_t *>(name.utf16()), length, buffer);
    buffer[length] = u'\0';
}

void printToStdout(const QString &text)
{
    writeLine(stdout, text);
}

void printToStderr(const QString &text)
{
    writeLine(stderr, text);
}
