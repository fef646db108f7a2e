#pragma once
// A single-selection list whose selection never moves to a row the user did not pick. A plain
// view whose current row goes makes a neighbour current and selects it, and whatever follows the
// selection (the chat shown for a peer, the actions on a transfer) would then act on that
// neighbour: a text written for one device would go to the next, Delete would remove a transfer
// nobody chose. Here the current row goes with the row, and the selection with it.

#include <QListView>

namespace tavirin::ui {

class StableSelectionList : public QListView {
public:
    using QListView::QListView;

protected:
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
};

}  // namespace tavirin::ui
