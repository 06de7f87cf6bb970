#include "autodisconnectschedule.h"

#include "cserviceobject.h"
#include "cservicetimer.h"
#include "servicelogcategory.h"
#include "servicesettings.h"

#include <core/local/localpayloadcodec.h>
#include <core/protocol/varadevicekeycodec.h>
#include <core/records/addressutils.h>
#include <core/records/deviceinfocodec.h>
#include <core/util/bytes.h>
#include <core/util/serviceresult.h>
#include <core/util/settingskeys.h>

#include <QDateTime>
#include <QList>
#include <QSettings>

#include <algorithm>
#include <optional>

namespace K = SettingsKeys;
namespace D = SettingsDefaults;

namespace {

// The range the Auto-Disconnect dialogs offer; they show a stored 0 as 1 and
// anything above the top as the top, so the service keeps to what they show.
constexpr unsigned MinTimeoutMinutes = 1;
constexpr unsigned MaxTimeoutMinutes = 9999;
// A warning longer than the longest connection time has nothing to warn of.
constexpr int64_t MaxPopupSeconds = int64_t(MaxTimeoutMinutes) * 60;
// A warning less than this after the activation is not worth giving.
constexpr int64_t MinSecondsBeforeWarning = 60;

// options/disconnectPopupTimeout of the manager settings, in seconds.
int64_t readPopupSeconds()
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::options));
    return std::clamp<int64_t>(readSetting(*settings, D::disconnectPopupTimeout), 0, MaxPopupSeconds);
}

struct PortSchedule
{
    bool configured = false;
    // The settings' port number, 1 to 255.
    uint8_t port = 0;
    // T: the connection time.
    int64_t timeoutSeconds = 0;
    // P: the warning phase.
    int64_t popupSeconds = 0;
};

PortSchedule readSchedule(const DEVICE_INFO &info)
{
    PortSchedule schedule;
    schedule.popupSeconds = readPopupSeconds();
    const uint32_t port = varaUsbPort(info.portNumber);
    // The deadline's key takes an 8-bit port; servers have 20.
    if (port == 0 || port > UINT8_MAX)
        return schedule;
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::slots));
    const QString group = serverGroupName(info.server);
    if (!settings->childGroups().contains(group))
        return schedule;
    settings->beginGroup(group);
    const unsigned mask = readSetting(*settings, D::autoDisconnect);
    if ((mask & (1u << ((port - 1) % 32))) == 0)
        return schedule;
    const unsigned minutes =
        std::clamp(readSetting(*settings, D::autoDisconnectTimeout, int(port)), MinTimeoutMinutes, MaxTimeoutMinutes);
    schedule.configured = true;
    schedule.port = uint8_t(port);
    schedule.timeoutSeconds = int64_t(minutes) * 60;
    return schedule;
}

std::optional<qint64> storedDeadline(const DEVICE_INFO &info, uint8_t port)
{
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::slots));
    settings->beginGroup(serverGroupName(info.server));
    const QString key = K::perPort(K::autoDisconnectAt, port);
    if (!settings->contains(key))
        return std::nullopt;
    return settings->value(key).toLongLong();
}

// One schedule per device: a new one replaces what is left of the old, so a
// stale timer cannot deactivate the device before the stored deadline.
void stopDeviceTimers(QObject &owner, const DEVICE_INFO &info)
{
    const QList<CServiceTimer *> timers = owner.findChildren<CServiceTimer *>(Qt::FindDirectChildrenOnly);
    for (CServiceTimer *timer : timers) {
        if (timer->isForDevice(info))
            timer->deleteTimer();
    }
}

} // namespace

AutoDisconnectSchedule::AutoDisconnectSchedule(CServiceObject &service)
    : m_service(service)
{
}

CServiceTimer *AutoDisconnectSchedule::newTimer(const DEVICE_INFO &info, Expiry expiry)
{
    auto *timer = new CServiceTimer(info, this, m_millisecondsPerSecond);
    connect(timer, &CServiceTimer::timeoutTimer, this, [this, timer, expiry](DEVICE_INFO *pinfo) {
        if (expiry == Expiry::Warn)
            warn(pinfo, timer);
        else
            plugOut(pinfo, timer);
    });
    connect(&m_service, &CServiceObject::sig_devicePlugOut, timer, &CServiceTimer::stopTimer);
    return timer;
}

void AutoDisconnectSchedule::setup(const DEVICE_INFO &info)
{
    const PortSchedule schedule = readSchedule(info);
    if (!schedule.configured)
        return;
    const int64_t timeout = schedule.timeoutSeconds;
    const int64_t popup = schedule.popupSeconds;

    setDeadline(fromVaraAddress(info.server), schedule.port, now() + timeout);
    stopDeviceTimers(*this, info);
    // Too short for a warning worth giving: straight to the plug-out.
    const bool warnFirst = timeout >= popup + MinSecondsBeforeWarning;
    CServiceTimer *timer = newTimer(info, warnFirst ? Expiry::Warn : Expiry::PlugOut);
    timer->start(warnFirst ? timeout - popup : timeout);
    Q_EMIT notification(RyxLocal::NotifyConfigChanged, QByteArray(), 0);
}

void AutoDisconnectSchedule::stop(const QByteArray &record)
{
    DEVICE_INFO info;
    if (DeviceInfoCodec::decode(record, info) != ResultSuccess)
        return;
    Q_EMIT stopRequested(&info);
}

void AutoDisconnectSchedule::restart(const QByteArray &record)
{
    DEVICE_INFO info;
    if (size_t(record.size()) < LocalPayloadCodec::RestartTimeoutSize
        || DeviceInfoCodec::decode(record, info) != ResultSuccess)
        return;
    // The low half of the field; the high half is not used.
    const int64_t extra = getU16Le(record.constData(), LocalPayloadCodec::OffExtraSeconds);
    const PortSchedule schedule = readSchedule(info);
    if (!schedule.configured)
        return;

    stopDeviceTimers(*this, info);
    // Whatever T is: the user asked for more time, so a warning comes again.
    CServiceTimer *timer = newTimer(info, Expiry::Warn);
    setDeadline(fromVaraAddress(info.server), schedule.port, now() + schedule.timeoutSeconds + extra);
    // Negative when the warning phase is longer than T + E: warn at once.
    timer->start(extra + schedule.timeoutSeconds - schedule.popupSeconds);
    Q_EMIT notification(RyxLocal::NotifyConfigChanged, QByteArray(), 0);
}

void AutoDisconnectSchedule::warn(const DEVICE_INFO *info, CServiceTimer *fired)
{
    if (!info)
        return;
    const DEVICE_INFO record = *info;
    CServiceTimer *timer = newTimer(record, Expiry::PlugOut);
    connect(&m_service, &CServiceObject::sig_StopTimer, timer, &CServiceTimer::stopTimer);
    // The managers show their warning, with the offer to prolong.
    Q_EMIT notification(RyxLocal::NotifyDevTimeOut, LocalPayloadCodec::encodeDevice(record),
                        quint32(DeviceInfoCodec::Size));
    timer->start(readPopupSeconds());
    if (fired)
        fired->deleteTimer();
}

void AutoDisconnectSchedule::plugOut(const DEVICE_INFO *info, CServiceTimer *fired)
{
    if (fired)
        fired->deleteTimer();
    if (!info)
        return;
    // Copied first: the plug-out fills the record it is given.
    const DEVICE_INFO original = *info;
    DEVICE_INFO record = original;
    const uint8_t port = uint8_t(std::min<uint32_t>(varaUsbPort(original.portNumber), UINT8_MAX));
    const std::optional<qint64> deadline = storedDeadline(original, port);

    const ServiceResult result = m_service.plugoutDevice(&record, true, QString());
    if (result == ResultSuccess)
        return;
    // The device stays activated; its deadline stays shown. Nothing is
    // armed again.
    qCInfo(lcService) << "auto-disconnect of port" << original.portNumber << "of" << serverGroupName(original.server)
                      << "refused:" << result;
    if (deadline)
        setDeadline(fromVaraAddress(original.server), port, *deadline);
}

void AutoDisconnectSchedule::setDeadline(const QHostAddress &server, uint8_t port, int64_t secondsSinceEpoch)
{
    if (port == 0 || isNoServerAddress(server))
        return;
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::slots));
    settings->beginGroup(serverGroupName(toVaraAddress(server, 0)));
    settings->setValue(K::perPort(K::autoDisconnectAt, port), qint64(secondsSinceEpoch));
}

void AutoDisconnectSchedule::clearDeadline(const DEVICE_INFO &info)
{
    if (info.portNumber == 0)
        return;
    if (isNoServerAddress(fromVaraAddress(info.server)))
        return;
    const std::unique_ptr<QSettings> settings = managerSettings();
    settings->beginGroup(QString::fromLatin1(K::slots));
    settings->beginGroup(serverGroupName(info.server));
    settings->remove(K::perPort(K::autoDisconnectAt, int(varaUsbPort(info.portNumber))));
}

void AutoDisconnectSchedule::setTimeBase(std::function<int64_t()> utcSeconds, int millisecondsPerSecond)
{
    m_clock = std::move(utcSeconds);
    m_millisecondsPerSecond = std::max(millisecondsPerSecond, 1);
}

int64_t AutoDisconnectSchedule::now() const
{
    return m_clock ? m_clock() : QDateTime::currentSecsSinceEpoch();
}
