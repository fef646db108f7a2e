#pragma once
// The name of a file while it is being received: a fixed UUID text, a hyphen and the file's
// own name, so that it never collides with a finished file of that name.

#include <string>
#include <string_view>

namespace tavirin {

// a + "-" + b.
std::string hyphen_join(std::string_view a, std::string_view b);

inline constexpr std::string_view partial_file_prefix = "0c6f3e0a-5b7d-4d1e-9a2f-7e8b6c4d2a91";

// hyphen_join(partial_file_prefix, name).
std::string partial_file_name(std::string_view name);

}  // namespace tavirin
