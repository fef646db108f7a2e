#pragma once
// The messages exchanged with one peer, as ChatStateFlow reports them: incoming files, incoming
// texts, outgoing files, outgoing texts, each by ascending id. Row values are `voc::Message`
// under Qt::UserRole.

#include <memory>
#include <vector>

#include "rpc/meta_types.hpp"
#include "rpc/rpc.hpp"
#include "ui/sorted_list_model.hpp"

namespace tavirin::ui {

class ChatModel : public SortedListModel {
public:
    // Opens ChatStateFlow for the peer, again whenever it fails on the way. A stream the back
    // end refuses leaves the chat empty.
    ChatModel(const std::shared_ptr<rpc::Rpc>& rpc, const voc::Peer& peer,
              QObject* parent = nullptr);
    ~ChatModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const voc::Peer& peer() const { return peer_; }
    const std::vector<voc::Message>& rows() const { return rows_; }

    // One message of the stream: a cli::ChatRep.
    void on_message(const QVariant& msg);

private:
    voc::Peer peer_;
    std::vector<voc::Message> rows_;
};

}  // namespace tavirin::ui
