/*
 * Copies the address at construction, so the caller's may go.
 */
#include "ctimerwithhostaddr.h"

CTimerWithHostAddr::CTimerWithHostAddr(const QHostAddress &address, QObject *parent)
    : QTimer(parent)
    , m_address(address)
{
}
