#include "core/os_services.hpp"

namespace tavirin {

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<void> check_plain_file_name(std::string_view name) {
    if (is_plain_file_name(name)) return {};
    return TaError::user_friendly("invalid file name");
}

}  // namespace tavirin
