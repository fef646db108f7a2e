#pragma once
// Equality of peers, the one message type that the front end compares whole (model rows, the
// pending send's peer, QVariant comparison of peer values).

#include "vocabulary.pb.h"

namespace voc {

// Equal ids (an absent id counts as zero), ips and names. Ends the process when voc.Peer or
// voc.U128 has gained a field: the comparison must cover every field.
bool operator==(const Peer& a, const Peer& b);

}  // namespace voc
