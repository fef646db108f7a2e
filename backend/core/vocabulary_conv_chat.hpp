#pragma once
// The two lists the control service streams to the front end: the peers, and the chat of one
// peer, with transfers and texts as `voc.Message`.

#include <asio/ip/address.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "vocabulary.pb.h"

namespace tavirin {

voc::Message incoming_to_message(RecordId id, IncomingFile file);
voc::Message outgoing_to_message(RecordId id, OutgoingFile file);
voc::Message text_to_message(RecordId id, TextMessage text);

// The chat of one peer in the order the front end shows it: by time in milliseconds; at equal
// times incoming transfers, then outgoing transfers, then texts, each kind in list order.
voc::Chat chat_list(const IncomingList& incoming, const OutgoingList& outgoing,
                    const TextList& texts, DeviceId peer);

// A known device whose api2 control connection is open, with that connection's peer address.
struct ConnectedDevice {
    DeviceId id = 0;
    std::string name;
    asio::ip::address address;
};

// The peers of the gRPC peer service in list order, then the connected api2 devices in list
// order. A device that is both is listed twice.
voc::Peers peer_list(const std::vector<Peer>& peers, const std::vector<ConnectedDevice>& devices);

// The exact length of the encoding; the chat encoder writes it before its `file` member.
std::size_t voc_encoded_len_file_message(const voc::FileMessage& message);

}  // namespace tavirin
