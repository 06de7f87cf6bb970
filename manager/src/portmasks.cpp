#include "portmasks.h"

#include <algorithm>

unsigned serverDialogMask(unsigned storedMask, unsigned rowMask, unsigned portCount)
{
    unsigned mask = 0;
    const unsigned rows = std::min(portCount, PortMaskRows);
    for (unsigned port = 1; port <= rows; ++port)
        mask = withPortBit(mask, port, (rowMask & portBit(port)) != 0);
    // Beyond 32 ports every bit is a shared one and the loop stops there.
    for (unsigned port = rows + 1; port <= std::min(portCount, 32u); ++port)
        mask = withPortBit(mask, port, (storedMask & portBit(port)) != 0);
    return mask;
}
