/*
 * Stores each dragged row and its lookup key in step, so one index serves both lists.
 */
#include "cusbdevsrvmimedata.h"

#include <manager/src/cusbdevsrvitem.h>

void CUsbDevSrvMimeData::addItem(CUsbDevSrvItem *row)
{
    if (!row || contains(row))
        return;
    m_items.append(row);
    m_keys.append({row->address(), row->dnsName()});
}

bool CUsbDevSrvMimeData::contains(CUsbDevSrvItem *row) const
{
    return m_items.contains(row);
}
