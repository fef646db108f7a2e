/*
 * Judges file names by their text alone, and turns a refusal into an error the user can read. The
 * dot check settles by the name first and awaits the home lookup only for a dot name. Apart from
 * that, it picks the address a route monitor starts from.
 */
#include "core/os_services.hpp"

#include <algorithm>
#include <string>

namespace tavirin {

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length 4 is given because the set ends in a NUL: built from the pointer alone, the view
    // would stop before it, and a name with a NUL inside would pass.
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

bool is_dot_name(std::string_view name) {
    return name.starts_with('.');
}

asio::awaitable<Result<void>> check_dot_name_in_home(OsServices& os, std::string_view name) {
    if (!is_dot_name(name)) co_return Result<void>{};
    auto home = co_await os.downloads_is_home();
    if (!home) co_return std::move(home).error();
    if (*home) co_return TaError::user_friendly(std::string(dot_name_in_home_text));
    co_return Result<void>{};
}

}  // namespace tavirin
