/*
 * Gives the reconnection worker a thread of its own and carries the stop request from the main
 * thread into it. Starting the thread runs the first pass and hands ownership of the worker to the
 * deletion tied to the thread's end. The destructor requests the stop, ends the event loop and
 * then waits in short steps, repeating the request after each.
 */
#include "reconnectctrl.h"

#include "servicelogcategory.h"

#include <core/util/check.h>

#include <QDeadlineTimer>

namespace {

// With PromptStopMs at 1000 about 50 requests go out before the warning.
constexpr unsigned long StopPollMs = 20;

} // namespace

ReconnectCtrl::ReconnectCtrl(ServiceClient *serviceClient, QObject *parent)
    : QObject(parent)
    , m_unstarted(std::make_unique<ReconnectWorker>(serviceClient))
    , m_worker(m_unstarted.get())
    , m_stop(m_worker->stopControl())
{
    qRegisterMetaType<DEVICE_INFO>("DEVICE_INFO");
    m_thread.setObjectName(QStringLiteral("reconnect"));
    connect(m_worker, &ReconnectWorker::pluginDevice, this, &ReconnectCtrl::pluginDevice);
    connect(this, &ReconnectCtrl::startWorker, this, [this] {
        m_thread.start();
        if (m_thread.isRunning() || m_thread.isFinished())
            (void)m_unstarted.release();
    });
    connect(&m_thread, &QThread::started, m_worker, &ReconnectWorker::work);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_worker->moveToThread(&m_thread);
}

void ReconnectCtrl::passNow()
{
    // Queued, so that the pass runs in the worker's thread and not in the caller's.
    if (m_thread.isRunning())
        QMetaObject::invokeMethod(m_worker, &ReconnectWorker::work, Qt::QueuedConnection);
}

ReconnectCtrl::~ReconnectCtrl()
{
    // Never started: m_unstarted still owns the worker and deletes it.
    if (!m_thread.isRunning() && !m_thread.isFinished())
        return;
    m_stop->request();
    m_thread.quit();
    const QDeadlineTimer prompt{qint64(PromptStopMs)};
    while (!m_thread.wait(StopPollMs)) {
        if (prompt.hasExpired()) {
            qCWarning(lcService) << "the reconnection is still in a connect; waiting for it";
            // Destroying a running thread would end the process.
            RYX_CHECK_CRITICAL(m_thread.wait(StopTimeoutMs), lcService, m_thread.wait(),
                               "the reconnection thread does not end");
            break;
        }
        // A pass may have started waiting on its session since.
        m_stop->request();
    }
}
