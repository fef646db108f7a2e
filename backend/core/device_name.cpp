#include "core/device_name.hpp"

#include "core/utf8_head.hpp"

namespace tavirin {

std::string cut_device_name(std::string name) {
    if (name.size() <= max_device_name_len) return name;
    // A new string rather than a shortened one: a shortened string keeps the storage of the
    // whole name, so a list of cut names would still hold every megabyte a peer sent.
    return std::string(utf8_head(name, max_device_name_len));
}

}  // namespace tavirin
