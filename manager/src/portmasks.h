#pragma once

// The per-server port masks of slots/<address> (autoConnect, autoDisconnect,
// autoDisconnectProlongation): port n is bit n - 1, and port 33 shares the
// bit of port 1, as the service reads it.
//   mask = withPortBit(mask, port, box->isChecked());

// Rows the server dialogs show; a server may have more ports.
inline constexpr unsigned PortMaskRows = 20;

constexpr unsigned portBit(unsigned port)
{
    return 1u << ((port - 1u) % 32u);
}

constexpr unsigned withPortBit(unsigned mask, unsigned port, bool set)
{
    return set ? (mask | portBit(port)) : (mask & ~portBit(port));
}

// The mask a server dialog stores: the bits of its rows (1 to the port count,
// at most PortMaskRows) as the dialog shows them, the stored bits of ports
// that have no row (21 to the port count), which another tool may have set,
// and no bit of a port the server does not have.
unsigned serverDialogMask(unsigned storedMask, unsigned rowMask, unsigned portCount);
