#pragma once

// This process's sockets are made in another network while a NetworkScope
// lasts (see othernetwork.h).

#include <tests/support/othernetwork.h>

// Sockets made while it lasts belong to the other network (none: here).
class NetworkScope
{
public:
    explicit NetworkScope(const OtherNetwork *network)
        : m_network(network)
        , m_entered(!network || network->enter())
    {
    }
    ~NetworkScope()
    {
        if (m_network && m_entered)
            m_network->leave();
    }
    NetworkScope(const NetworkScope &) = delete;
    NetworkScope &operator=(const NetworkScope &) = delete;

    bool isEntered() const { return m_entered; }

private:
    const OtherNetwork *m_network;
    bool m_entered;
};
