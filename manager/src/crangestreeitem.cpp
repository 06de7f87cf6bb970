#include "crangestreeitem.h"

#include "ipaddresstext.h"

CRangesTreeItem::~CRangesTreeItem() = default;

void CRangesTreeItem::setRangeFromText(const QString &text)
{
    // Decimal octets: the editor writes "010" for 10, which QHostAddress
    // would read as octal.
    start = ipv4FromText(text.section(QLatin1Char('-'), 0, 0).trimmed());
    end = ipv4FromText(text.section(QLatin1Char('-'), 1, 1).trimmed());
}
