#include "core/short_hash.hpp"

#include <blake2.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tavirin {

namespace {
// The digest length of the fingerprint.
constexpr std::size_t short_hash_len = 10;
}  // namespace

std::string short_hash(DeviceId id) {
    const std::string text = device_id_text(id);
    std::array<std::uint8_t, short_hash_len> digest{};
    // Fails only for lengths out of range, which these are not.
    (void)blake2b(digest.data(), text.data(), nullptr, digest.size(), text.size(), 0);
    return fmt::format("[{}]", fmt::join(digest, ", "));
}

}  // namespace tavirin
