#include "core/vocabulary_conv_chat.hpp"

#include <algorithm>

#include "core/proto_codec.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin {

namespace {

voc::TransferStatus transfer_status(TransferState state, const SyncRecord& sync) {
    if (sync.action == SyncAction::Complete) return voc::complete;
    switch (state) {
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
voc::Message file_to_message(RecordId id, File& file, voc::MessageDirection direction) {
    voc::Message message;
    message.set_id(id);
    *message.mutable_ts() = millis_to_proto(file.ts);
    message.set_direction(direction);
    voc::FileMessage& body = *message.mutable_file();
    body.set_file_name(std::move(file.name));
    body.set_file_size(file.size.value_or(1));
    body.set_file_transferred(file.transferred);
    body.set_transfer_status(transfer_status(file.status, file.sync_record));
    if (file.error) *body.mutable_error() = error_to_proto(*file.error);
    // The encoder writes any float whose bits are not zero; a speed of -0.0 is no speed.
    if (file.mbytes_per_sec && *file.mbytes_per_sec != 0.0f) {
        body.set_mbytes_per_sec(*file.mbytes_per_sec);
    }
    return message;
}

}  // namespace

voc::Message incoming_to_message(RecordId id, IncomingFile file) {
    return file_to_message(id, file, voc::incoming);
}

voc::Message outgoing_to_message(RecordId id, OutgoingFile file) {
    return file_to_message(id, file, voc::outgoing);
}

voc::Message text_to_message(RecordId id, TextMessage text) {
    voc::Message message;
    message.set_id(id);
    *message.mutable_ts() = millis_to_proto(text.ts);
    message.set_direction(text.direction == Direction::Outgoing ? voc::outgoing : voc::incoming);
    message.mutable_text()->set_text(std::move(text.text));
    return message;
}

voc::Chat chat_list(const IncomingList& incoming, const OutgoingList& outgoing,
                    const TextList& texts, DeviceId peer) {
    std::vector<voc::Message> messages;
    for (const auto& [id, file] : incoming) {
        if (file.peer == peer) messages.push_back(incoming_to_message(id, file));
    }
    for (const auto& [id, file] : outgoing) {
        if (file.peer == peer) messages.push_back(outgoing_to_message(id, file));
    }
    for (const auto& [id, text] : texts) {
        if (text.peer == peer) messages.push_back(text_to_message(id, text));
    }
    std::stable_sort(messages.begin(), messages.end(),
                     [](const voc::Message& a, const voc::Message& b) {
                         return a.ts().inner() < b.ts().inner();
                     });
    voc::Chat chat;
    chat.mutable_messages()->Reserve(static_cast<int>(messages.size()));
    for (voc::Message& message : messages) *chat.add_messages() = std::move(message);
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
