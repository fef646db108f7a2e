#pragma once
// TaError as the front end holds it: the kind and text of a failed control call or of a file
// transfer, decoded from the status message the back end packs it into.

#include <fmt/ostream.h>

#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace voc {
class TaError;
}
namespace grpc {
class Status;
}

namespace tavirin::rpc {

// Texts for the log.
struct Other {
    std::string text;
};
// Texts written for the user and shown as they are.
struct UserFriendly {
    std::string text;
};
// Texts for the log: a broken assumption of the back end.
struct Invariant {
    std::string text;
};

class TaError : public std::exception {
public:
    // The order is fixed: a default-built error is Other with an empty text.
    using Inner = std::variant<Other, UserFriendly, Invariant>;

    TaError() = default;
    TaError(Inner inner) : inner_(std::move(inner)) {}
    explicit TaError(const voc::TaError& proto);

    const char* what() const noexcept override;

    const Inner& inner() const { return inner_; }
    std::size_t index() const { return inner_.index(); }
    const std::string& text() const;
    bool is_user_friendly() const { return std::holds_alternative<UserFriendly>(inner_); }

    friend bool operator==(const TaError& a, const TaError& b) {
        return a.index() == b.index() && a.text() == b.text();
    }

private:
    Inner inner_;
};

// "Other { text }", "UserFriendly { text }", "Invariant { text }".
std::string display(const TaError& error);
std::ostream& operator<<(std::ostream& os, const TaError& error);

// Standard padded base64 (RFC 4648 section 4), strictly: a length that is a positive multiple
// of four, at most two pad characters and only at the end, nothing outside the alphabet.
// Empty input decodes to zero bytes. No value when the text is not such base64.
std::optional<std::string> base64_decode(std::string_view text);

// The error a failed call carries: the base64 of a voc.TaError in the status message. No value
// when the message is not that (a transport failure's plain text, for instance).
std::optional<TaError> error_from_status(const grpc::Status& status);

}  // namespace tavirin::rpc

// Log lines format a TaError through its display form.
template <>
struct fmt::formatter<tavirin::rpc::TaError> : fmt::ostream_formatter {};
