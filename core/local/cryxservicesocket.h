#pragma once

// One connection of the local frame protocol, either end: the base of the
// request and notification clients and of every socket the service accepts.

#include <QTcpSocket>

class CRyxServiceSocket : public QTcpSocket
{
    Q_OBJECT

public:
    explicit CRyxServiceSocket(QObject *parent = nullptr);
};
