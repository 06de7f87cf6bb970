/*
 * Picks the transport from the environment and supplies the defaults for one that neither waits in
 * its own read nor receives records along with its notices.
 */
#include "varanodetransport.h"

#include <core/driver/kernelnodetransport.h>
#include <core/driver/vhcinodetransport.h>

#include <QByteArray>
#include <QtGlobal>

#include <unistd.h>

std::unique_ptr<VaraNodeTransport> VaraNodeTransport::fromEnvironment()
{
    const QByteArray socketPath = qgetenv(SocketVariable);
    if (!socketPath.isEmpty())
        return std::make_unique<VhciNodeTransport>(socketPath);
    return std::make_unique<KernelNodeTransport>();
}

ssize_t VaraNodeTransport::readNotice(uint8_t *notice)
{
    // A closed node needs no check of its own: nodeFd is then -1 and read(2) fails with EBADF.
    return ::read(nodeFd(), notice, 8);
}

bool VaraNodeTransport::takeRecord(uint32_t, uint32_t, QByteArray &)
{
    return false;
}
