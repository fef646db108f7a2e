/*
 * Derives the name a file has on disk while it is received, and screens names from a peer so that
 * none can pass for such a name. Short names keep their full text behind a prefix; long ones are
 * cut, with a digest standing in for what is lost.
 */
#include "core/partial_file.hpp"

#include <blake2.h>

#include <array>
#include <cstdint>

#include "core/os_services.hpp"
#include "core/utf8_head.hpp"

namespace tavirin {

namespace {

// 128 bits: two names whose partial files would be one are out of reach.
constexpr std::size_t long_partial_digest_len = 16;

// Hashes the whole name, not the head that is kept, so two long names that differ only near their
// end still get different partial files.
std::string name_digest_hex(std::string_view name) {
    std::array<std::uint8_t, long_partial_digest_len> digest{};
    // Fails only for lengths out of range, which these are not.
    (void)blake2b(digest.data(), name.data(), nullptr, digest.size(), name.size(), 0);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    // High half first, so the byte 0x3f gives "3f"; 16 bytes make 32 characters.
    for (std::uint8_t byte : digest) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0xf]);
    }
    return hex;
}

}  // namespace

std::string hyphen_join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    out.push_back('-');
    out.append(b);
    return out;
}

std::string partial_file_name(std::string_view name) {
    // The prefix has 36 bytes, so a name of up to 218 bytes fits: 36 + 1 + 218 = 255.
    if (partial_file_prefix.size() + 1 + name.size() <= file_name_max_bytes)
        return hyphen_join(partial_file_prefix, name);
    std::string tail = name_digest_hex(name);
    // What is left for the head: 255 - 36 - 1 - 32 - 1 = 185 bytes, the two ones being the
    // hyphens.
    const std::size_t room =
        file_name_max_bytes - long_partial_file_prefix.size() - 1 - tail.size() - 1;
    tail = hyphen_join(tail, utf8_head(name, room));
    return hyphen_join(long_partial_file_prefix, tail);
}

Result<void> check_name_length(std::string_view name) {
    if (name.size() <= file_name_max_bytes) return {};
    return TaError::user_friendly("file name is too long");
}

bool has_partial_file_form(std::string_view name) {
    for (std::string_view prefix : {partial_file_prefix, long_partial_file_prefix}) {
        // The size test comes first because it makes the index after the prefix valid; a bare
        // prefix is not of the form.
        if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '-')
            return true;
    }
    return false;
}

Result<void> check_received_file_name(std::string_view name) {
    if (auto plain = check_plain_file_name(name); !plain) return plain;
    if (has_partial_file_form(name)) return TaError::user_friendly("invalid file name");
    return check_name_length(name);
}

}  // namespace tavirin
