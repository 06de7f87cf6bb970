#pragma once

// The enabling rules of the selection-list dialog's buttons and context
// menu, and the scaling of a range scan's progress, apart from the widgets
// so that each rule is checked on its own.
//   const SearchMenuStates states = searchMenuStates(row->address().toString(), row->isReachable());

#include <QString>

#include <cstdint>

class CUsbDevSrvItem;
class QTreeWidgetItem;

enum class SearchRowKind { None, Server, Port, Device };

SearchRowKind searchRowKind(const QTreeWidgetItem *row);

// The server row a selected row stands for: a server row itself, a port row
// its parent server; null for a device row, a port without server or none.
CUsbDevSrvItem *searchServerRow(QTreeWidgetItem *row);

struct SearchMenuStates
{
    // Only a server that still has an IPv4 link-local address gets a new one.
    bool setIpAddress = false;
    // The web page needs a server that answered.
    bool configure = false;
};

SearchMenuStates searchMenuStates(const QString &addressText, bool reachable);

// Add and Remove work on any selection; rows that stand for no server are
// passed over when the button is pressed.
bool searchButtonEnabled(int selectedRows);

// A progress bar counts in int: a total above its range is scaled down, so
// the whole IPv4 space (2^32 addresses) still gives a positive maximum.
int scanProgressMaximum(uint64_t total);
int scanProgressValue(uint64_t sent, uint64_t total);
