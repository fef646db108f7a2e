#pragma once
// Ids of a transfer: the task id (one per start of a sending task) and the transport id (one per
// sending task). Both are random version-4 UUIDs read as 128-bit numbers, most significant byte
// first, and travel as voc.U128 {high = bytes 0-7, low = bytes 8-15}.

#include <absl/numeric/int128.h>

#include "vocabulary.pb.h"

namespace tavirin::transfer {

using TransferId = absl::uint128;

TransferId new_transfer_id();

voc::U128 id_to_proto(absl::uint128 id);
absl::uint128 id_from_proto(const voc::U128& id);

}  // namespace tavirin::transfer
