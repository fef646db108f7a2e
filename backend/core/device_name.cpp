#include "core/device_name.hpp"

namespace tavirin {

namespace {
bool utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

std::string cut_device_name(std::string name) {
    if (name.size() <= max_device_name_len) return name;
    // The cut falls before the first byte of a character: a character is at most four bytes,
    // so at most three continuation bytes are given back.
    std::size_t cut = max_device_name_len;
    for (int back = 0; back < 3 && utf8_continuation(name[cut]); ++back) --cut;
    if (utf8_continuation(name[cut])) cut = max_device_name_len;
    // A new string rather than a shortened one: a shortened string keeps the storage of the
    // whole name, so a list of cut names would still hold every megabyte a peer sent.
    return name.substr(0, cut);
}

}  // namespace tavirin
