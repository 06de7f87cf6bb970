#include "varanodetransport.h"

#include <core/driver/kernelnodetransport.h>
#include <core/driver/vhcinodetransport.h>

#include <QByteArray>
#include <QtGlobal>

std::unique_ptr<VaraNodeTransport> VaraNodeTransport::fromEnvironment()
{
    const QByteArray socketPath = qgetenv(SocketVariable);
    if (!socketPath.isEmpty())
        return std::make_unique<VhciNodeTransport>(socketPath);
    return std::make_unique<KernelNodeTransport>();
}
