/*
 * Classifies the rows of the selection list, finds the server behind a row, and scales scan
 * progress to the int range of a progress bar. The row kind comes from the item's type number, and
 * the server lookup relies on it before it casts. Maximum and value are computed from the same
 * total, so both must be given the same one.
 */
#include "searchdlgrules.h"

#include "cabstractusbitem.h"
#include "cusbdevsrvitem.h"

#include <QTreeWidgetItem>

#include <algorithm>
#include <limits>

namespace {

constexpr uint64_t ProgressLimit = uint64_t(std::numeric_limits<int>::max());

} // namespace

SearchRowKind searchRowKind(const QTreeWidgetItem *row)
{
    if (!row)
        return SearchRowKind::None;
    switch (row->type()) {
    case CAbstractUsbItem::ServerRowType:
        return SearchRowKind::Server;
    case CAbstractUsbItem::PortRowType:
        return SearchRowKind::Port;
    case CAbstractUsbItem::DeviceRowType:
        return SearchRowKind::Device;
    default:
        return SearchRowKind::None;
    }
}

CUsbDevSrvItem *searchServerRow(QTreeWidgetItem *row)
{
    switch (searchRowKind(row)) {
    case SearchRowKind::Server:
        // The cast is unchecked at run time: an item with the server type number must really be a
        // CUsbDevSrvItem.
        return static_cast<CUsbDevSrvItem *>(row);
    case SearchRowKind::Port:
        // A port row without a parent passes null here, which counts as None and gives null.
        return searchRowKind(row->parent()) == SearchRowKind::Server ? static_cast<CUsbDevSrvItem *>(row->parent())
                                                                      : nullptr;
    default:
        return nullptr;
    }
}

SearchMenuStates searchMenuStates(const QString &addressText, bool reachable)
{
    SearchMenuStates states;
    states.setIpAddress = addressText.startsWith(QLatin1String("169.254"));
    states.configure = reachable;
    return states;
}

bool searchButtonEnabled(int selectedRows)
{
    return selectedRows > 0;
}

int scanProgressMaximum(uint64_t total)
{
    return int(std::min(total, ProgressLimit));
}

int scanProgressValue(uint64_t sent, uint64_t total)
{
    if (total <= ProgressLimit)
        return int(std::min(sent, total));
    // Keeps the result within the maximum. For a total of 4294967296, half of it sent gives
    // 1073741823 of 2147483647.
    sent = std::min(sent, total);
    // sent * limit stays below 2^64 for any total below 2^33, which holds
    // for IPv4 ranges; above that, divide first.
    if (sent <= std::numeric_limits<uint64_t>::max() / ProgressLimit)
        return int(sent * ProgressLimit / total);
    // The added 1 rounds the divisor up, so the quotient can't exceed the int limit.
    return int(sent / (total / ProgressLimit + 1));
}
