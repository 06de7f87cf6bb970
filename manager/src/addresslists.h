#pragma once

// Rows of the interface and range trees, and the two lists as the options
// dialog saves them: the arrays options/mcAddresses and options/ipRanges.
//   if (!findRangeItem(tree, range)) newRangeItem(tree, range, true);

#include <QHostAddress>
#include <QPair>
#include <QSettings>

class CMcTreeWidget;
class CRangesTreeItem;
class CRangesTreeWidget;
class QTreeWidgetItem;

using AddressRange = QPair<QHostAddress, QHostAddress>; // start, end

// The first row whose text parses to the address.
QTreeWidgetItem *findAddressItem(CMcTreeWidget *tree, const QHostAddress &address);
QTreeWidgetItem *newAddressItem(CMcTreeWidget *tree, const QHostAddress &address, bool enabled);

CRangesTreeItem *findRangeItem(CRangesTreeWidget *tree, const AddressRange &range);
CRangesTreeItem *newRangeItem(CRangesTreeWidget *tree, const AddressRange &range, bool enabled);

// The whole array rewritten in tree order; in the system scope through the
// service. True when stored (the service answered 0 or the local file took
// it), waiting at most 2 s.
[[nodiscard]] bool storeMulticastAddresses(CMcTreeWidget *tree, QSettings::Scope scope);
[[nodiscard]] bool storeIpRanges(CRangesTreeWidget *tree, QSettings::Scope scope);
