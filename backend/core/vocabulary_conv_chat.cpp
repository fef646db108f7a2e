#include "core/vocabulary_conv_chat.hpp"

#include <algorithm>

#include "core/for_now.hpp"
#include "core/proto_codec.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin {

namespace {

// A transfer that nobody paused and that goes on by itself (refused for now, given up for
// another device's file, cut by its peer's silence) waits for its turn, as one not yet begun does,
// where the resumers take it up: neither a pause nor a failure, which are for the user to act on.
// Its error stays in the message, and only a paused row shows one.
template <class File>
voc::TransferStatus transfer_status(const File& file, TakenUpBy taken_up_by) {
    if (file.sync_record.action == SyncAction::Complete) return voc::complete;
    if (taken_up_by == TakenUpBy::resumers && for_now::goes_on_by_itself(file))
        return voc::indeterminate;
    switch (file.status) {
        case TransferState::Paused:
            return voc::paused;
        case TransferState::Progress:
            return voc::progress;
        case TransferState::Indeterminate:
        case TransferState::Starting:
        case TransferState::Stopping:
            break;
    }
    return voc::indeterminate;
}

// Incoming and outgoing records share every field the chat shows.
template <class File>
void fill_file_message(voc::Message& message, RecordId id, const File& file,
                       voc::MessageDirection direction, TakenUpBy taken_up_by) {
    message.set_id(id);
    message.mutable_ts()->set_inner(timestamp_millis(file.ts));
    message.set_direction(direction);
    voc::FileMessage& body = *message.mutable_file();
    body.set_file_name(file.name);
    body.set_file_size(file.size.value_or(1));
    body.set_file_transferred(file.transferred);
    body.set_transfer_status(transfer_status(file, taken_up_by));
    if (file.error) *body.mutable_error() = error_to_proto(*file.error);
    // The encoder writes any float whose bits are not zero; a speed of -0.0 is no speed.
    if (file.mbytes_per_sec && *file.mbytes_per_sec != 0.0f) {
        body.set_mbytes_per_sec(*file.mbytes_per_sec);
    }
}

void fill_text_message(voc::Message& message, RecordId id, const TextMessage& text) {
    message.set_id(id);
    message.mutable_ts()->set_inner(timestamp_millis(text.ts));
    message.set_direction(text.direction == Direction::Outgoing ? voc::outgoing : voc::incoming);
    message.mutable_text()->set_text(text.text.str());
}

}  // namespace

voc::Message incoming_to_message(RecordId id, IncomingFile file, TakenUpBy taken_up_by) {
    voc::Message message;
    fill_file_message(message, id, file, voc::incoming, taken_up_by);
    return message;
}

voc::Message outgoing_to_message(RecordId id, OutgoingFile file, TakenUpBy taken_up_by) {
    voc::Message message;
    fill_file_message(message, id, file, voc::outgoing, taken_up_by);
    return message;
}

voc::Message text_to_message(RecordId id, TextMessage text) {
    voc::Message message;
    fill_text_message(message, id, text);
    return message;
}

// The peer's records are put in order first, as (time, list, index) keys, and each message is
// written once in its place: neither a record nor a message is copied or moved on the way.
voc::Chat chat_list(const IncomingList& incoming, const OutgoingList& outgoing,
                    const TextList& texts, DeviceId peer, TakenUpBy taken_up_by) {
    struct Key {
        std::uint64_t millis;
        std::uint8_t list;  // 0 incoming, 1 outgoing, 2 texts: the order at equal times
        std::uint32_t index;
    };
    std::vector<Key> keys;
    auto add_keys = [&](const auto& list, std::uint8_t which) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].second.peer == peer) {
                keys.push_back(
                    Key{timestamp_millis(list[i].second.ts), which, static_cast<std::uint32_t>(i)});
            }
        }
    };
    add_keys(incoming, 0);
    add_keys(outgoing, 1);
    add_keys(texts, 2);
    // Keys of one list are added in list order, so a stable sort by time keeps the order above.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key& a, const Key& b) { return a.millis < b.millis; });
    voc::Chat chat;
    chat.mutable_messages()->Reserve(static_cast<int>(keys.size()));
    for (const Key& key : keys) {
        voc::Message& message = *chat.add_messages();
        if (key.list == 0) {
            const auto& [id, file] = incoming[key.index];
            fill_file_message(message, id, file, voc::incoming, taken_up_by);
        } else if (key.list == 1) {
            const auto& [id, file] = outgoing[key.index];
            fill_file_message(message, id, file, voc::outgoing, taken_up_by);
        } else {
            fill_text_message(message, texts[key.index].first, texts[key.index].second);
        }
    }
    return chat;
}

voc::Peers peer_list(const std::vector<Peer>& peers, const std::vector<ConnectedDevice>& devices) {
    voc::Peers list;
    auto add = [&list](DeviceId id, const asio::ip::address& ip, const std::string& name) {
        voc::Peer& peer = *list.add_inner();
        *peer.mutable_id() = device_id_to_proto(id);
        peer.set_ip(ip.to_string());
        peer.set_name(name);
    };
    for (const Peer& peer : peers) add(peer.id, peer.ip, peer.name);
    for (const ConnectedDevice& device : devices) add(device.id, device.address, device.name);
    return list;
}

std::size_t voc_encoded_len_file_message(const voc::FileMessage& message) {
    return encoded_len(message);
}

}  // namespace tavirin
