/*
 * Answers questions about a named service from its install record and turns each control call into
 * one request on the running copy's socket, keeping no state but the name.
 */
#include "qtservicecontroller.h"

#include "servicecontrol.h"
#include "serviceinstaller.h"
#include "servicelocations.h"

#include <QFileInfo>

namespace {

bool sendRequest(const QString &name, const QByteArray &line)
{
    // Not running, refused and failed all become false; callers that need the reason must use
    // ServiceControl::request() directly.
    return ServiceControl::request(ServiceLocations::controlSocketPath(name), line) == ServiceControl::Result::Ok;
}

} // namespace

QtServiceController::QtServiceController(const QString &name) : m_name(name) {}

bool QtServiceController::isInstalled() const
{
    // Tests only that the record exists, while serviceFilePath() must also read it and returns an
    // empty string if that fails.
    return QFileInfo::exists(ServiceLocations::recordPath(m_name));
}

bool QtServiceController::isRunning() const
{
    return sendRequest(m_name, ServiceControl::Status);
}

QString QtServiceController::serviceName() const
{
    return m_name;
}

QString QtServiceController::serviceFilePath() const
{
    ServiceRecord record;
    return ServiceInstaller::readRecord(m_name, record) ? record.program : QString();
}

bool QtServiceController::stop()
{
    return sendRequest(m_name, ServiceControl::Terminate);
}

bool QtServiceController::pause()
{
    return sendRequest(m_name, ServiceControl::Pause);
}

bool QtServiceController::resume()
{
    return sendRequest(m_name, ServiceControl::Resume);
}

bool QtServiceController::sendCommand(int code)
{
    return sendRequest(m_name, QByteArray(ServiceControl::Command) + ' ' + QByteArray::number(code));
}
