#pragma once

// A tray-menu entry that releases one port: it carries the port's key
// (server address and port number), not its row, since the rows may be
// rebuilt while the menu is open.

#include <QAction>
#include <QHostAddress>

class CPlugAction : public QAction
{
    Q_OBJECT

public:
    CPlugAction(const QString &text, const QHostAddress &address, int portNumber, QObject *parent);

    QHostAddress address() const { return m_address; }
    int portNumber() const { return m_portNumber; }

private:
    QHostAddress m_address;
    int m_portNumber;
};
