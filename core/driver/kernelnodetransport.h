#pragma once

// The kernel driver's own node transport: the device node
// "/dev/kvx_vhci_dev" and the real ioctl.

#include <core/driver/varanodetransport.h>

class KernelNodeTransport : public VaraNodeTransport
{
public:
    int openNode() override;
    int ioctl(int fd, uint32_t request, void *argument) override;
    void closeNode(int fd) override;
};
