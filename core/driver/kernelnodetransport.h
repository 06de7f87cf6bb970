#pragma once

// The kernel driver's own node transport: the device node
// "/dev/kvx_vhci_dev" and the real ioctl.

#include <core/driver/varanodetransport.h>
#include <core/util/uniquefd.h>

class KernelNodeTransport : public VaraNodeTransport
{
public:
    bool openNode() override;
    int nodeFd() const override { return m_node.get(); }
    int ioctl(uint32_t request, void *argument) override;
    void closeNode() override;

private:
    UniqueFd m_node;
};
