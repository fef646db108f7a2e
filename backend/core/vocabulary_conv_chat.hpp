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

// Who takes up a peer's transfers that go on by themselves (for_now::goes_on_by_itself): the
// resumers, for a known api2 device (at once while its control connection lives, else once it
// connects), or the user, for a peer reached only through the gRPC peer service, which nothing
// resumes by itself. Only the former wait for their turn in the chat; the latter show paused
// with their reason, for the user to resume.
enum class TakenUpBy : bool { user, resumers };

voc::Message incoming_to_message(RecordId id, IncomingFile file, TakenUpBy taken_up_by);
voc::Message outgoing_to_message(RecordId id, OutgoingFile file, TakenUpBy taken_up_by);
voc::Message text_to_message(RecordId id, TextMessage text);

// The chat of one peer in the order the front end shows it: by time in milliseconds; at equal
// times incoming transfers, then outgoing transfers, then texts, each kind in list order.
voc::Chat chat_list(const IncomingList& incoming, const OutgoingList& outgoing,
                    const TextList& texts, DeviceId peer, TakenUpBy taken_up_by);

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
