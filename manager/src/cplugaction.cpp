/*
 * The port's key is fixed at construction and never changes afterwards.
 */
#include "cplugaction.h"

CPlugAction::CPlugAction(const QString &text, const QHostAddress &address, int portNumber, QObject *parent)
    : QAction(text, parent)
    , m_address(address)
    , m_portNumber(portNumber)
{
}
