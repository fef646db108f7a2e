#pragma once
// remove_incoming_without_bytes: what a receive that ended before its first byte takes with it,
// on either peer protocol. Its record holds nothing worth keeping (the sender keeps its own and
// offers again), and a record without bytes would only fill the lists a host's offers fill.

#include <cstddef>
#include <functional>

#include "core/records.hpp"
#include "core/storage.hpp"

namespace tavirin {

// Removes the incoming record `id` while it is still the one the attempt began with (one removed
// meanwhile may have left its id to another), holds no byte, has completed nothing and `also`
// accepts it; answers whether it went.
bool remove_incoming_without_bytes(Storage& storage, RecordId id, const IncomingFile& began,
                                   const std::function<bool(const IncomingFile&)>& also = {});

}  // namespace tavirin
