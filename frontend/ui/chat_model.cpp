#include "ui/chat_model.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "rpc/kept_stream.hpp"
#include "ui/freed_memory.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {
namespace {

// Incoming and outgoing files and texts are numbered apart, so only the whole triple names a
// row. An unset kind (0) sorts before files (4) and texts (5).
std::tuple<std::int32_t, std::int32_t, std::uint64_t> chat_key(const voc::Message& m) {
    return {static_cast<std::int32_t>(m.direction()), static_cast<std::int32_t>(m.type_case()),
            m.id()};
}

// A text whose leaving frees enough to give memory back for.
bool large(const voc::Message& m) {
    constexpr std::size_t large_text = 1 << 20;
    return m.text().text().size() >= large_text;
}

}  // namespace

ChatModel::ChatModel(const std::shared_ptr<rpc::Rpc>& rpc, const voc::Peer& peer, QObject* parent)
    : SortedListModel(parent), peer_(peer) {
    auto open = [rpc, id = peer_.id()] {
        cli::ChatReq req;
        *req.mutable_deviceid() = id;
        auto context = std::make_unique<grpc::ClientContext>();
        auto reader = rpc->stub().ChatStateFlow(context.get(), req);
        return rpc::Stream::make<cli::ChatRep>(rpc, std::move(context), std::move(reader));
    };
    // A refused chat (a peer the back end does not know) stays empty; asking again would not help.
    auto* stream = new rpc::KeptStream(
        "chat", std::move(open), [this](QVariant& msg) { on_message(std::move(msg)); },
        [](rpc::StreamEnd) {}, this);
    stream->start();
}

ChatModel::~ChatModel() {
    if (std::any_of(rows_.begin(), rows_.end(), large)) give_back_freed_memory_soon();
}

int ChatModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(rows_.size());
}

QVariant ChatModel::data(const QModelIndex& index, int role) const {
    const voc::Message* message = row_at(rows_, index);
    if (!message) return QVariant();
    if (role == Qt::UserRole) return QVariant::fromValue(*message);
    if (role != chat_text_role || !message->has_text()) return QVariant();
    std::shared_ptr<const ChatText>& text = texts_[chat_key(*message)];
    if (!text) text = chat_text(*message);
    return QVariant::fromValue(text);
}

Qt::ItemFlags ChatModel::flags(const QModelIndex& index) const {
    // The root is no item to select.
    if (!index.isValid()) return Qt::NoItemFlags;
    return SortedListModel::flags(index) | Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void ChatModel::on_message(QVariant msg) {
    spdlog::trace("chat messageReceived");
    // A chat of 30 texts of megabytes comes whole at every change: it is read in place, and
    // a row that is new or changed is taken out of it, not copied.
    cli::ChatRep converted;
    auto& messages = *variant_own(msg, converted).mutable_inner()->mutable_messages();
    spdlog::trace("messages state size {}", messages.size());
    std::vector<voc::Message*> fresh;
    fresh.reserve(static_cast<std::size_t>(messages.size()));
    for (voc::Message& m : messages) fresh.push_back(&m);
    const auto forget = [this](const voc::Message& m) { texts_.erase(chat_key(m)); };
    std::vector<voc::Message> gone;
    merge_rows(
        rows_, std::move(fresh), chat_key, Qt::UserRole,
        [](const voc::Message& a, const voc::Message& b) {
            return google::protobuf::util::MessageDifferencer::Equals(a, b);
        },
        forget,
        [&](voc::Message& m) {
            forget(m);
            if (large(m)) give_back_freed_memory_soon();
            gone.push_back(std::move(m));
        });
    // The rows that left and the state's copies of the rows that stayed are megabytes each.
    free_on_pool(std::move(gone));
    free_on_pool(std::move(msg));
}

}  // namespace tavirin::ui
