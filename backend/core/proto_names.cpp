/*
 * Turns schema names into their printed spelling, byte by byte and for ASCII names, without
 * looking up anything but a field's oneof.
 */
#include "core/proto_names.hpp"

#include <google/protobuf/descriptor.h>

#include <cctype>

namespace tavirin {

namespace {

char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
bool is_upper(char c) {
    return std::isupper(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string camel_case(std::string_view name) {
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '_') {
            start = true;
            continue;
        }
        // Only the first letter of each part is raised and the rest kept: "fooBar_baz" gives
        // FooBarBaz.
        out += start ? upper(c) : c;
        start = false;
    }
    return out;
}

std::string printed_field_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (is_upper(c)) {
            // Each capital starts a word, so "peerID" becomes peer_i_d; one at the start or after
            // an underscore adds none.
            if (i > 0 && name[i - 1] != '_') out += '_';
            out += lower(c);
        } else {
            out += c;
        }
    }
    if (out == "type") return "r#type";
    return out;
}

std::string error_field_name(const google::protobuf::FieldDescriptor& field) {
    const auto* oneof = field.real_containing_oneof();
    return printed_field_name(oneof != nullptr ? oneof->name() : field.name());
}

}  // namespace tavirin
