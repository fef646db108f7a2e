/*
 * Checks short_hash against fixed digests: the id is hashed as its decimal text and the result
 * shows as ten byte values in brackets.
 */
#include "core/short_hash.hpp"

#include <gtest/gtest.h>

namespace tavirin {
namespace {

TEST(ShortHash, TenByteBlake2bOfTheDecimalText) {
    // Reference digests from an independent BLAKE2b with a 10-byte digest length.
    struct Case {
        DeviceId id;
        const char* text;
    };
    // MakeUint128(1, 0) is 2^64: cut to 64 bits, it would hash like 0.
    const Case cases[] = {
        {0, "[52, 244, 173, 46, 102, 140, 131, 104, 51, 26]"},
        {1, "[108, 211, 167, 142, 53, 177, 164, 220, 48, 50]"},
        {42, "[189, 73, 50, 217, 110, 75, 179, 136, 245, 135]"},
        {absl::MakeUint128(1, 0), "[81, 72, 101, 31, 80, 9, 179, 169, 191, 130]"},
        {absl::Uint128Max(), "[218, 10, 62, 104, 173, 167, 14, 128, 7, 22]"},
    };
    for (const Case& c : cases) EXPECT_EQ(short_hash(c.id), c.text) << device_id_text(c.id);
}

}  // namespace
}  // namespace tavirin
