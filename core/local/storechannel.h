#pragma once

// The one connection of the process on which settings stores send their
// system-wide changes ("CmdStoreProperties") to the service, and the outcome
// of each change: the service answers every frame with one 32-bit result, in
// order, so the n-th answer on a connection belongs to its n-th frame.
//   quint64 sequence = 0;
//   if (StoreChannel::instance().send(payload, &sequence)) ...
//   StoreChannel::instance().waitForOutcomes({sequence}, 2000);
//
// Everything runs on the thread that first used the channel (the GUI thread).

#include <core/local/cryxservicerequest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <utility>
#include <vector>

class StoreChannel : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Pending,
        Stored,
        NotStored, // refused, or lost with its connection
    };

    // After a failed connect no new attempt is made for this long: with the
    // service down every change would otherwise block for the connect
    // time-out, and a selection list holds hundreds of keys.
    static constexpr int ConnectBackOffMs = 5000;

    // Created on first use with connect time-out 3000 ms; reads the request
    // port once then. Never deleted: stores may use it until the process ends.
    static StoreChannel &instance();

    // Connects when needed (not during the back-off) and writes one frame of
    // command 17; false when nothing was sent. *sequence numbers the frame.
    [[nodiscard]] bool send(const QByteArray &payload, quint64 *sequence);

    Outcome outcome(quint64 sequence) const;

    // Waits up to timeoutMs until none of the frames is pending. A wait that
    // runs out drops the connection, so that what it still owes counts as not
    // stored and the next wait returns at once.
    void waitForOutcomes(const QList<quint64> &sequences, int timeoutMs);

    // Reads the answers that have arrived.
    void readAnswers();

    CRyxServiceRequest *socket() { return &m_socket; }

private:
    StoreChannel();
    [[nodiscard]] bool connectWithBackOff();
    bool anyPending(const QList<quint64> &sequences) const;
    // Every frame still unanswered is lost with its connection.
    void dropUnanswered();
    void markNotStored(quint64 begin, quint64 end);

    CRyxServiceRequest m_socket;
    quint64 m_sent = 0;     // frames written, for the whole process
    quint64 m_answered = 0; // frames below this have their outcome
    // Ranges [first, second) of frames not stored, ascending and disjoint:
    // outcomes are learnt in frame order, so the list only grows at its end.
    std::vector<std::pair<quint64, quint64>> m_notStored;
    QElapsedTimer m_lastFailedConnect; // invalid: no failure yet
};
