#pragma once
// One device sent the first 600 of 1,000 bytes of "shared.bin" and stopped; another device
// then offers that name. The offers the tests of both peer protocols make, and what each must
// get: one refusal at once, with nothing of the partial file in it, and the partial file left
// as it was for its own device to complete.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavirin::test_support {

inline const std::string shared_name = "shared.bin";
inline constexpr std::uint64_t shared_size = 1000;
// What the owner sent before it stopped.
inline constexpr std::uint64_t owner_sent = 600;
// The one answer to every offer of another device.
inline const std::string foreign_refusal = "already exists";

// What the other device sends after its offer.
enum class ForeignBytes {
    Other,        // bytes of its own, with their hash
    Same,         // the owner's very bytes, with their hash
    ResetToZero,  // reset_pos 0, then bytes of its own with their hash (the gRPC peer service
                  // alone has it)
};

struct ForeignOffer {
    const char* name;
    ForeignBytes bytes;
};

inline constexpr ForeignOffer foreign_offers[] = {
    {"other bytes", ForeignBytes::Other},
    {"the same bytes", ForeignBytes::Same},
    {"reset to 0 and its own bytes", ForeignBytes::ResetToZero},
};

// Deterministic bytes of the shared file: the owner's with one salt, the other device's with
// another.
inline std::string shared_bytes(char salt, std::size_t n = shared_size) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + salt) & 0xff);
    return out;
}
inline constexpr char owner_salt = 'b';
inline constexpr char other_salt = 'a';

}  // namespace tavirin::test_support
