#pragma once

// The SLP side of a simulated device server: answers SLP version 1 service
// requests for "service:x-kvxps:" with a service reply whose one URL carries
// the configured address and attributes, on its own thread.
//
//   SimSlpResponder responder;
//   SimSlpResponderConfig config;
//   config.address = QHostAddress(QStringLiteral("127.0.0.2"));
//   config.joinGroups = true;
//   QVERIFY(responder.start(config, &error));
//
// A request is answered when it came by unicast (a probe addressed to this
// server), or when its x-kvx-ip or x-kvx-ipv6 clause names the configured
// address, or when its x-kvx-ipv6 clause names the requester itself: IPv6
// discovery sends the scanner's own address where IPv4 sends its address
// plus one.
//
// Threads: one receive thread. It reads only the configuration, the sockets
// and the reply, all fixed before it starts; start() and stop() run on the
// owner's thread.

#include <core/util/uniquefd.h>

#include <core/net/slprequest.h>
#include <core/util/cthread.h>

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>

struct SimSlpResponderConfig
{
    // A unicast address, or AnyIPv4, AnyIPv6, or Any for one socket of each
    // family. Only a wildcard socket receives group traffic.
    QHostAddress bindAddress = QHostAddress::Any;
    uint16_t port = SlpPort; // 0: any free port
    // Put into the reply's URL and matched against the requests' clauses;
    // null: bindAddress.
    QHostAddress address;
    // Joins 224.0.0.1 and ff05::116 on the wildcard sockets, through this
    // interface (empty: the system's choice).
    bool joinGroups = false;
    QString interfaceName;
    // Attribute values, sent in this order; a null value leaves one out.
    QByteArray name = "RYX-00C0FFEE0001";
    QByteArray product = "KVX RYX Hub 4";
    QByteArray version = "4.0.7";
    QByteArray swId = "6";
    QByteArray ports = "9200,9443";
    QByteArray project = "0126:RYX";
};

class SimSlpResponder
{
public:
    SimSlpResponder();
    ~SimSlpResponder();

    SimSlpResponder(const SimSlpResponder &) = delete;
    SimSlpResponder &operator=(const SimSlpResponder &) = delete;

    // Binds, joins the groups when asked and starts the receive thread;
    // false with the reason in *error.
    [[nodiscard]] bool start(const SimSlpResponderConfig &config, QString *error = nullptr);
    // Closes the sockets and joins the thread; returns at once when idle.
    void stop();
    bool isRunning() const { return m_running; }

    // The bound port; 0 when not running.
    uint16_t port() const { return m_port; }
    // The datagram every answer carries.
    QByteArray replyDatagram() const { return m_reply; }

private:
    [[nodiscard]] bool openSocket(const QHostAddress &address, uint16_t port, UniqueFd &out, uint16_t &chosen,
                                  QString &error);
    [[nodiscard]] bool joinGroup(int fd, bool ipv6, QString &error);
    static int receiveMain(void *responder);
    void receiveLoop();
    void answer(int fd);

    SimSlpResponderConfig m_config;
    QHostAddress m_address;
    QByteArray m_reply;
    UniqueFd m_ipv4;
    UniqueFd m_ipv6;
    UniqueFd m_wake;
    uint16_t m_port = 0;
    CThread m_thread;
    bool m_running = false;
};
