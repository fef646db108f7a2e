#pragma once
// "user-data.json": the one JSON text that holds everything kept across restarts.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The same document a piece at a time, so that a save holds one piece of it at once, never the
// whole file beside the records it is made from. `data` must outlive it.
class UserDataPieces {
public:
    explicit UserDataPieces(const UserData& data);

    // Whether every byte of the document has been given.
    bool done() const;
    // Appends the document's next bytes to `out`: at most `most` (6 or more, the longest form of
    // a character), fewer only where a string's next character takes more than is left, or at
    // the end.
    void next(std::string& out, std::size_t most);

    // A run of the document's bytes as they stand, or a string still to be escaped.
    struct Segment {
        std::string literal;
        std::string_view text;
        bool is_text = false;
    };

private:
    const UserData& data_;
    std::size_t item_ = 0;  // the next item of the document to make into segments
    std::size_t items_;
    std::vector<Segment> segments_;  // the current item's
    std::size_t segment_ = 0;        // the next segment to give
    std::size_t at_ = 0;             // what of that segment was given: its bytes, or its text's
};

// The whole input is one document, followed only by white space. Transfers read back Paused,
// without error or speed; sync-record times are cut to whole milliseconds. A
// "last_run_version" that does not parse reads as absent.
Result<UserData, UserDataError> user_data_deserialize(std::string_view input);

// A new installation: a random version-4 UUID as the id, "user-" and a second one as the name.
UserData default_user_data();

}  // namespace tavirin
