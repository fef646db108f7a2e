#pragma once
// Device ids on the wire: voc.U128 {high = bits 127..64, low = bits 63..0}.

#include <absl/numeric/int128.h>

#include "vocabulary.pb.h"

namespace tavirin::service::api {

inline voc::U128 id_to_proto(absl::uint128 id) {
    voc::U128 out;
    out.set_high(absl::Uint128High64(id));
    out.set_low(absl::Uint128Low64(id));
    return out;
}

inline absl::uint128 id_from_proto(const voc::U128& id) {
    return absl::MakeUint128(id.high(), id.low());
}

}  // namespace tavirin::service::api
