#pragma once
// The messages exchanged with one peer, as ChatStateFlow reports them: incoming files, incoming
// texts, outgoing files, outgoing texts, each by ascending id. Row values are `voc::Message`
// under Qt::UserRole, and for a text the look of its row under `chat_text_role`.

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "rpc/meta_types.hpp"
#include "rpc/rpc.hpp"
#include "ui/chat_text.hpp"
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

    // One message of the stream: a cli::ChatRep, the whole chat. Only rows that are new or
    // changed are reported; they are taken out of `msg` when no one else shares it.
    void on_message(QVariant msg);

private:
    using Key = std::tuple<std::int32_t, std::int32_t, std::uint64_t>;

    voc::Peer peer_;
    std::vector<voc::Message> rows_;
    // The looks of the text rows asked for so far, made again once their message changed.
    mutable std::map<Key, std::shared_ptr<const ChatText>> texts_;
};

}  // namespace tavirin::ui
