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

    // True while the selection changes because the selected row is leaving the model, as against
    // the user choosing: what follows the selection may keep what it held for that row.
    bool selected_row_leaving() const { return selected_row_leaving_; }

protected:
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;

private:
    bool selected_row_leaving_ = false;
};

}  // namespace tavirin::ui
