#pragma once
// The peers as PeersStateFlow reports them, sorted by address. Row values are `voc::Peer` under
// Qt::UserRole. Local files dropped on the list become a `send` request.

#include <memory>
#include <vector>

#include "rpc/meta_types.hpp"
#include "rpc/rpc.hpp"
#include "ui/sorted_list_model.hpp"

namespace tavirin::ui {

class PeersModel : public SortedListModel {
    Q_OBJECT

public:
    // Opens PeersStateFlow, again whenever it fails on the way. When the back end ends it or is
    // gone, the application quits.
    explicit PeersModel(const std::shared_ptr<rpc::Rpc>& rpc, QObject* parent = nullptr);
    ~PeersModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // True when at least one URL names an existing local regular file.
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    // Emits `send` with every URL of the drop, and the peer of `parent` when the drop landed on
    // a row (none between or below the rows).
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const std::vector<voc::Peer>& rows() const { return rows_; }

    // One message of the stream: a cli::PeersRep.
    void on_message(const QVariant& msg);

signals:
    void send(const tavirin::data::SendArguments& args);

private:
    std::vector<voc::Peer> rows_;
};

}  // namespace tavirin::ui
