#include "crangestreeitem.h"

CRangesTreeItem::~CRangesTreeItem() = default;

void CRangesTreeItem::setRangeFromText(const QString &text)
{
    // The editor's fixup has written the octets in decimal, blanks between
    // them, which QHostAddress skips; a leading zero never reaches it.
    start = QHostAddress(text.section(QLatin1Char('-'), 0, 0).trimmed());
    end = QHostAddress(text.section(QLatin1Char('-'), 1, 1).trimmed());
}
