#pragma once
// TaError: the one error value of the back end, and its transports.

#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace voc {
class TaError;
}
namespace grpc {
class Status;
}

namespace tavirin {

class TaError {
public:
    enum class Kind { UserFriendly, Other, Invariant };

    TaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static TaError user_friendly(std::string text) { return {Kind::UserFriendly, std::move(text)}; }
    static TaError other(std::string text) { return {Kind::Other, std::move(text)}; }
    static TaError invariant(std::string text) { return {Kind::Invariant, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    friend bool operator==(const TaError&, const TaError&) = default;

private:
    Kind kind_;
    std::string text_;
};

// A text as debug output shows it: double-quoted, with backslash escapes for quotes,
// backslashes and control characters.
std::string debug_quote(std::string_view text);

// "UserFriendly { text }"
std::string error_display(const TaError& error);
// UserFriendly("text") with the text quoted and escaped.
std::string error_debug(const TaError& error);

// The debug form, for test output and streams.
std::ostream& operator<<(std::ostream& os, const TaError& error);

// A file-system or socket error: ENOENT and ENOTDIR are "not found", anything else is
// Other with the system's text and " (os error N)".
TaError error_from_io(std::error_code code);
TaError error_from_errno(int err);

// Why a receive fails whose name the downloads folder's file system cannot hold (exFAT refuses
// ? * " < > | and answers "not found" for them, as if the folder were missing).
inline constexpr std::string_view name_not_held_text =
    "the downloads folder cannot hold this file name";

// Why an offer is refused while another receive of its name runs (Other): for now, since the
// sender's next attempt may come a moment before its last one has ended here.
inline constexpr std::string_view receive_running_text = "[2] canceled";

// Why an offer is refused while the receiver holds as many receives open as it may, and no
// other address would give one up for it (UserFriendly): for now, since a place frees as soon
// as one of those receives ends.
inline constexpr std::string_view too_many_receives_text = "too many files at once";
// The same refusal as the gRPC peer service answers it (its sender keeps it as Other), also to
// a receive that gave its place up to another address's offer.
inline constexpr std::string_view too_many_open_receives_text = "too many open receives";

voc::TaError error_to_proto(const TaError& error);
// A kindless message (only a peer can send one) becomes Other with an empty text.
TaError error_from_proto(const voc::TaError& proto);

// Padded standard base64 of the encoded message; a kindless message gives "".
std::string status_text_from_error(const voc::TaError& proto);
// False (and *out untouched) when the text is not padded standard base64 of a voc.TaError.
bool error_from_status_text(std::string_view text, voc::TaError* out);
TaError error_from_status(grpc::Status status);
voc::TaError proto_error_from_status(grpc::Status status);
// A failed call: status code 2 with the packed error as the message.
grpc::Status status_from_error(const TaError& error);

}  // namespace tavirin
