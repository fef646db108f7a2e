/*
 * Puts reader errors into words and gives a new installation its identity, made from two separate
 * random UUIDs.
 */
#include "core/user_data.hpp"

#include <uuid.h>

namespace tavirin {

namespace {

// Version 4: 16 random bytes with the version nibble and the variant bits set.
uuid_t& random_uuid(uuid_t& out) {
    uuid_generate_random(out);
    return out;
}

}  // namespace

std::string UserDataError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string UserDataError::debug() const {
    return "Error(" + debug_quote(message) + ", line: " + std::to_string(line) +
           ", column: " + std::to_string(column) + ")";
}

UserData default_user_data() {
    uuid_t id;
    random_uuid(id);
    DeviceId uuid = 0;
    // The first byte ends up highest, so the number in hex has the digits of the UUID in order.
    for (unsigned char byte : id) uuid = (uuid << 8) | byte;

    uuid_t name_id;
    // 36 characters and the closing zero.
    char text[37];
    uuid_unparse_lower(random_uuid(name_id), text);

    UserData data;
    data.uuid = uuid;
    data.name = std::string("user-") + text;
    return data;
}

}  // namespace tavirin
