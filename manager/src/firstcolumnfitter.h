#pragma once

// Widens a tree's first column to its top-level rows' texts (the servers'
// names) as they come and change, until the user sizes the column himself.
// Used at a first start, where no stored header gives the column a width.
//   new FirstColumnFitter(tree); // owned by the tree

#include <QObject>

class QModelIndex;
class QTreeView;

class FirstColumnFitter : public QObject
{
    Q_OBJECT
public:
    explicit FirstColumnFitter(QTreeView *tree);

private:
    // The column only grows, so the rows that changed are the only ones to measure.
    void fitRows(const QModelIndex &parent, int first, int last);
    void onSectionResized(int logicalIndex);

    QTreeView *m_tree;
    bool m_fitting = false;
};
