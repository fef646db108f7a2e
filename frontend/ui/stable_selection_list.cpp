#include "ui/stable_selection_list.hpp"

#include <QItemSelectionModel>

namespace tavirin::ui {

void StableSelectionList::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    const QModelIndex current = currentIndex();
    if (current.isValid() && current.parent() == parent && current.row() >= start &&
        current.row() <= end) {
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
    // Deselected here rather than by the selection model after this call, so that the change is
    // told while it is known to be a leave.
    QItemSelection leaving;
    const QModelIndexList selected =
        selectionModel() ? selectionModel()->selectedIndexes() : QModelIndexList();
    for (const QModelIndex& index : selected) {
        if (index.parent() == parent && index.row() >= start && index.row() <= end)
            leaving.select(index, index);
    }
    if (!leaving.isEmpty()) {
        selected_row_leaving_ = true;
        selectionModel()->select(leaving, QItemSelectionModel::Deselect);
        selected_row_leaving_ = false;
    }
    QListView::rowsAboutToBeRemoved(parent, start, end);
}

}  // namespace tavirin::ui
