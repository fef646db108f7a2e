#pragma once
// short_hash: a short, stable fingerprint of a 128-bit id for log lines, so that a line can
// tell devices apart without writing their ids out.

#include <string>

#include "core/records.hpp"

namespace tavirin {

// The unkeyed BLAKE2b digest of 10 bytes (the length enters the parameter block: not a cut
// longer digest) of the id's decimal text, as the ten byte values in decimal:
// "[12, 0, 255, 7, 88, 1, 2, 3, 4, 5]".
std::string short_hash(DeviceId id);

}  // namespace tavirin
