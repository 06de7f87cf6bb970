#pragma once

// The payload of a drag of server rows between device-tree widgets: the
// dragged rows, each once, with the key that finds it again after the drag's
// own event loop (a rebuild may delete a row meanwhile). No data formats:
// only the manager itself takes it.
//
//   auto *data = new CUsbDevSrvMimeData;
//   data->addItem(serverRow);

#include <QHostAddress>
#include <QList>
#include <QMimeData>
#include <QString>

class CUsbDevSrvItem;

class CUsbDevSrvMimeData : public QMimeData
{
    Q_OBJECT

public:
    struct Key
    {
        QHostAddress address;
        QString dnsName;
    };

    // Appends the row unless it is there already; null is ignored.
    void addItem(CUsbDevSrvItem *row);
    [[nodiscard]] bool contains(CUsbDevSrvItem *row) const;

    // In the order they were added; the pointers belong to the source widget.
    const QList<CUsbDevSrvItem *> &items() const { return m_items; }
    const QList<Key> &keys() const { return m_keys; }

private:
    QList<CUsbDevSrvItem *> m_items;
    QList<Key> m_keys;
};
