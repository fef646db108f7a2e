#pragma once
// The common base of the list models that mirror a list the back end re-sends whole: each new
// list is sorted by the model's key and merged into the rows one row at a time, so that views
// keep their selection, current row and scroll position. The model is never reset.

#include <QAbstractListModel>
#include <algorithm>
#include <utility>
#include <vector>

namespace tavirin::ui {

class SortedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // Sorts `fresh` by `key` (unstable: equal keys end in any order), then merges it into
    // `rows`: single-row removes and inserts in list order from the top, and `dataChanged` with
    // `role` for every row whose key survives, whether or not its content changed. Equal-keyed
    // rows pair with equal-keyed entries in their sorted order.
    template <class Row, class KeyFn>
    void merge_rows(std::vector<Row>& rows, std::vector<Row> fresh, KeyFn key, int role) {
        // The rows are ours: new and changed ones are moved into `rows`, not copied.
        std::vector<Row*> entries;
        entries.reserve(fresh.size());
        for (Row& row : fresh) entries.push_back(&row);
        merge_rows(
            rows, std::move(entries), key, role, [](const Row&, const Row&) { return false; },
            [](const Row&) {}, [](const Row&) {});
    }

    // The same merge from entries that stay the caller's, copied only into rows that are new or
    // changed, or moved there when the entries are not const: a surviving row that is `same` as
    // its entry is left alone and not reported. `added` sees each row inserted or replaced once
    // it is in `rows`, `removed` each row just before it goes.
    template <class Row, class Entry, class KeyFn, class SameFn, class AddedFn, class RemovedFn>
    void merge_rows(std::vector<Row>& rows, std::vector<Entry*> fresh, KeyFn key, int role,
                    SameFn same, AddedFn added, RemovedFn removed) {
        std::sort(fresh.begin(), fresh.end(),
                  [&](const Row* a, const Row* b) { return key(*a) < key(*b); });
        std::size_t r = 0;
        std::size_t n = 0;
        const std::size_t count = fresh.size();
        for (;;) {
            while (r < rows.size() && (n == count || key(rows[r]) < key(*fresh[n]))) {
                const int at = static_cast<int>(r);
                beginRemoveRows(QModelIndex(), at, at);
                removed(rows[r]);
                rows.erase(rows.begin() + at);
                endRemoveRows();
            }
            if (r == rows.size() && n == count) return;
            while (n < count && (r == rows.size() || key(*fresh[n]) < key(rows[r]))) {
                const int at = static_cast<int>(r);
                beginInsertRows(QModelIndex(), at, at);
                rows.insert(rows.begin() + at, std::move(*fresh[n]));
                added(rows[r]);
                endInsertRows();
                ++r;
                ++n;
            }
            while (r < rows.size() && n < count && !(key(rows[r]) < key(*fresh[n])) &&
                   !(key(*fresh[n]) < key(rows[r]))) {
                if (!same(rows[r], *fresh[n])) {
                    rows[r] = std::move(*fresh[n]);
                    added(rows[r]);
                    const QModelIndex at = index(static_cast<int>(r));
                    emit dataChanged(at, at, {role});
                }
                ++r;
                ++n;
            }
        }
    }

    // The row of a valid index of this model, else none.
    template <class Row>
    const Row* row_at(const std::vector<Row>& rows, const QModelIndex& index) const {
        if (!index.isValid() || index.model() != this || index.row() < 0 ||
            static_cast<std::size_t>(index.row()) >= rows.size()) {
            return nullptr;
        }
        return &rows[static_cast<std::size_t>(index.row())];
    }
};

}  // namespace tavirin::ui
