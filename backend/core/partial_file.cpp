#include "core/partial_file.hpp"

namespace tavirin {

std::string hyphen_join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    out.push_back('-');
    out.append(b);
    return out;
}

std::string partial_file_name(std::string_view name) {
    return hyphen_join(partial_file_prefix, name);
}

}  // namespace tavirin
