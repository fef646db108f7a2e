/*
 * Makes random 128-bit ids and splits them into the two 64-bit halves the wire carries.
 */
#include "transfer/transfer_id.hpp"

#include <uuid/uuid.h>

#include <cstdint>

namespace tavirin::transfer {

TransferId new_transfer_id() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // Each step shifts the earlier bytes up, so bytes 01 02 give 0x0102 and bytes[0] ends up most
    // significant.
    for (int i = 0; i < 8; ++i) high = (high << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) low = (low << 8) | bytes[i];
    return absl::MakeUint128(high, low);
}

voc::U128 id_to_proto(absl::uint128 id) {
    voc::U128 out;
    out.set_high(absl::Uint128High64(id));
    out.set_low(absl::Uint128Low64(id));
    return out;
}

absl::uint128 id_from_proto(const voc::U128& id) {
    return absl::MakeUint128(id.high(), id.low());
}

}  // namespace tavirin::transfer
