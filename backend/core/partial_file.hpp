#pragma once
// The name of a file while it is being received: a fixed UUID text, a hyphen and the file's
// own name, so that it never collides with a finished file of that name. A name too long for
// that form gets a form of its own that fits (see partial_file_name).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavirin {

// a + "-" + b.
std::string hyphen_join(std::string_view a, std::string_view b);

inline constexpr std::string_view partial_file_prefix = "0c6f3e0a-5b7d-4d1e-9a2f-7e8b6c4d2a91";
// The prefix of the form for names that do not fit beside partial_file_prefix.
inline constexpr std::string_view long_partial_file_prefix = "5e2b8d47-19c3-4f6a-b0d8-3a7c1e9f4b62";

// The longest file name the file systems we write to hold (bytes).
inline constexpr std::size_t file_name_max_bytes = 255;

// hyphen_join(partial_file_prefix, name) where that fits in file_name_max_bytes (every stored
// partial file has this name). A longer one is hyphen_join(long_partial_file_prefix, digest +
// "-" + head): the hex of a 128-bit hash of the whole name, then the name's head cut at a
// character boundary to fit. The name alone decides it, so every attempt, the resumers and the
// removal of a partial file all find the same file.
std::string partial_file_name(std::string_view name);

// UserFriendly "file name is too long" for a name no file can have; the final file keeps the
// name it was sent with, so nothing longer can be received.
Result<void> check_name_length(std::string_view name);

// Whether `name` has the form of a partial file's name, short or long (the prefix of either form
// and a hyphen).
bool has_partial_file_form(std::string_view name);

// A file name a peer sent, before anything is stored under it: one plain file name
// (check_plain_file_name), not of a partial file's form, and not too long (check_name_length).
// A name of a partial file's form is refused as any other name that is no plain file name
// ("invalid file name"): once received, it would be the partial file of another name, which that
// name's next receive would take up, cut and rename away.
Result<void> check_received_file_name(std::string_view name);

}  // namespace tavirin
