#pragma once
// "user-data.json": the one JSON text that holds everything kept across restarts.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "core/result.hpp"

namespace tavirin {

// Where and why the reader stopped: the line from 1, the column in bytes from 1 (0 at the
// start of a line, as for an empty input).
struct UserDataError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    std::string text() const;
    // Error("message", line: 1, column: 0)
    std::string debug() const;

    friend bool operator==(const UserDataError&, const UserDataError&) = default;
};

// Appends the compact document: all eleven keys in their fixed order, nothing after it.
void user_data_serialize(const UserData& data, std::string& out);

// The whole input is one document, followed only by white space. Transfers read back Paused,
// without error or speed; sync-record times are cut to whole milliseconds. A
// "last_run_version" that does not parse reads as absent.
Result<UserData, UserDataError> user_data_deserialize(std::string_view input);

// A new installation: a random version-4 UUID as the id, "user-" and a second one as the name.
UserData default_user_data();

}  // namespace tavirin
