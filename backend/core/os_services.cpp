#include "core/os_services.hpp"

#include <algorithm>

namespace tavirin {

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Ipv4Inet monitor_start(const NetworkInterfaces& interfaces) {
    if (interfaces.empty()) return Ipv4Inet{};
    auto with_default = std::find_if(interfaces.begin(), interfaces.end(),
                                     [](const NetworkInterface& i) { return i.default_ == true; });
    return with_default != interfaces.end() ? with_default->inet : interfaces.front().inet;
}

Result<void> check_plain_file_name(std::string_view name) {
    if (is_plain_file_name(name)) return {};
    return TaError::user_friendly("invalid file name");
}

}  // namespace tavirin
