#pragma once
// One request to send files, possibly still waiting for the user to pick a peer.

#include <QList>
#include <QUrl>
#include <optional>

#include "rpc/peer_equality.hpp"
#include "vocabulary.pb.h"

namespace tavirin::data {

struct SendArguments {
    // Empty while no peer is chosen.
    std::optional<voc::Peer> peer;
    // Empty when there is nothing to send.
    std::optional<QList<QUrl>> urls;

    // A present field never equals an absent one; urls compare in order.
    friend bool operator==(const SendArguments& a, const SendArguments& b) {
        return a.peer == b.peer && a.urls == b.urls;
    }
};

}  // namespace tavirin::data
