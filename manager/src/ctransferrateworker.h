#pragma once

// Measures the bytes per second between this host and one device server:
// asks the service for the server's byte totals ("CmdMntServerInfo") at the
// interval options/transferRateInterval and hands on the difference of two
// answers per second. Lives on its server row's rate thread.
//
//   worker->moveToThread(&thread);   // calculate() runs at the thread's start
//
// Threads: every member is touched on the worker's thread only; the rates
// leave it through the queued signal transferDataUpdated.

#include <core/local/localreplycodec.h>
#include <core/records/deviceinfo.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>

#include <cstdint>

class CRyxServiceRequest;

class CTransferRateWorker : public QObject
{
    Q_OBJECT

public:
    explicit CTransferRateWorker(const QHostAddress &server);

    // One answer, elapsedMs after the one before: emits its rates and keeps
    // its totals. A first answer (totals of 0 before), a 0 ms gap and a
    // total that fell give 0 for that direction; a rate above INT_MAX is
    // handed on as INT_MAX.
    void takeAnswer(const LocalReplyCodec::TransferCounters &counters, qint64 elapsedMs);

Q_SIGNALS:
    void transferDataUpdated(const QHostAddress &hostAddr, int sndRate, int recRate);

public Q_SLOTS:
    void calculate();
    void slotReadyRead();
    void sendRequest();

private:
    QHostAddress serverAddress() const;

    DEVICE_INFO m_request;
    quint64 m_previousSent = 0;
    quint64 m_previousReceived = 0;
    CRyxServiceRequest *m_channel = nullptr;
    QElapsedTimer m_clock;
};
