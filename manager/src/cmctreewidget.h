#pragma once

// The tree of local interfaces for multicast discovery in the options
// dialog: one checkable row per interface address, its text in column 0.

#include <QTreeWidget>

class CMcTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    using QTreeWidget::QTreeWidget;
};
