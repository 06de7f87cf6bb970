/*
 * Listens to the tree's model and header: inserted or changed top-level rows are measured and may
 * widen column 0, and a resize by mouse ends the object, and with it all its connections.
 */
#include "firstcolumnfitter.h"

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QTreeView>

#include <algorithm>

FirstColumnFitter::FirstColumnFitter(QTreeView *tree)
    : QObject(tree)
    , m_tree(tree)
{
    // The tree must have its model by now; one set later would not be watched.
    QAbstractItemModel *model = tree->model();
    connect(model, &QAbstractItemModel::rowsInserted, this, &FirstColumnFitter::fitRows);
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                if (topLeft.column() == 0)
                    fitRows(topLeft.parent(), topLeft.row(), bottomRight.row());
            });
    connect(tree->header(), &QHeaderView::sectionResized, this, &FirstColumnFitter::onSectionResized);
    // Covers the rows that exist already. An empty model gives last = -1, and the loop does not
    // run.
    fitRows(QModelIndex(), 0, model->rowCount() - 1);
}

void FirstColumnFitter::fitRows(const QModelIndex &parent, int first, int last)
{
    // Child rows have a valid parent and never affect the width.
    if (parent.isValid())
        return;
    const QAbstractItemModel *model = m_tree->model();
    // The expand decoration of a top-level row takes one indentation.
    const int indent = m_tree->rootIsDecorated() ? m_tree->indentation() : 0;
    int width = m_tree->columnWidth(0);
    for (int row = first; row <= last && row < model->rowCount(); ++row)
        width = std::max(width, indent + m_tree->sizeHintForIndex(model->index(row, 0)).width());
    if (width == m_tree->columnWidth(0))
        return;
    // setColumnWidth emits sectionResized before it returns. The flag keeps onSectionResized from
    // taking this for a drag when a mouse button happens to be down.
    m_fitting = true;
    m_tree->setColumnWidth(0, width);
    m_fitting = false;
}

void FirstColumnFitter::onSectionResized(int logicalIndex)
{
    // A drag of the header's handle: the user's width from now on.
    if (logicalIndex == 0 && !m_fitting && QGuiApplication::mouseButtons() != Qt::NoButton)
        deleteLater();
}
