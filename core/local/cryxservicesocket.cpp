/*
 * Only hands the parent on; QTcpSocket does all the work.
 */
#include "cryxservicesocket.h"

CRyxServiceSocket::CRyxServiceSocket(QObject *parent)
    : QTcpSocket(parent)
{
}
