/*
 * Writes a 128-bit id in decimal.
 */
#include "core/records.hpp"

#include <algorithm>

namespace tavirin {

std::string device_id_text(DeviceId id) {
    // The loop would give no digits for zero.
    if (id == 0) return "0";
    std::string digits;
    // 120 yields 0, 2, 1.
    while (id != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(absl::Uint128Low64(id % 10))));
        id /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace tavirin
