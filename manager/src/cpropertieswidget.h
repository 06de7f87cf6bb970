#pragma once

// The read-only properties pane beside the device tree: label and value rows
// describing the shown server, port or device row, rebuilt on request and
// kept current by its slots (rates, compression, connection timeout).
//
//   pane->shownItem = selectedRow;
//   pane->rebuild();

#include <QBrush>
#include <QString>
#include <QTreeWidget>

class CUsbDeviceItem;
class CUsbDevSrvItem;
class CUsbHubItem;

class CPropertiesWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit CPropertiesWidget(QWidget *parent = nullptr);

    // The device-tree row described; not owned, written by the main window.
    QTreeWidgetItem *shownItem = nullptr;
    // Set while a row of the device tree is edited in place: rebuild waits.
    bool editing = false;

    void rebuild();
    // Empties the pane and forgets the shown row (a selection of several rows).
    void clearProperties();
    // The first row with that label, hidden ones included; null without one.
    QTreeWidgetItem *setPropertyValue(const QString &label, const QString &value, bool hide);
    void setPropertyEnabled(const QString &label, Qt::ItemFlags flags);
    void updatePrinter();
    // The "Connection timeout" row of a shown port, null otherwise.
    QTreeWidgetItem *connectionTimeoutItem() const { return m_connectionTimeoutItem; }

public Q_SLOTS:
    void updateTransferData(CUsbDevSrvItem *devSrvItem);
    void updateCompressionData(CUsbDeviceItem *devItem);
    void updateName(QString name);
    void updatePrintOnDemand(QString value);
    void updateConnectionTimeout(QString value, QBrush fg);
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotItemCollapsed(QTreeWidgetItem *item);

private:
    void emptyPane();
    QTreeWidgetItem *findProperty(const QString &label) const;
    CUsbHubItem *shownPort() const;
    void addServerSection(const CUsbDevSrvItem *server);
    void addPortSection(CUsbHubItem *port);
    void addDeviceSection(const CUsbDeviceItem *device, QTreeWidgetItem *parent);
    // A row of label and value under parent (top level when null) with the
    // enabled flag alone.
    QTreeWidgetItem *addProperty(QTreeWidgetItem *parent, const QString &label, const QString &value = QString());
    void setExpandedInProperties(QTreeWidgetItem *item, bool expanded);

    QTreeWidgetItem *m_connectionTimeoutItem = nullptr;
};
