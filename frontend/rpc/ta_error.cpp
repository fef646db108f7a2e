/*
 * Turns the message of a gRPC status into a typed error: the text is checked as strict base64,
 * decoded, parsed as a protobuf message, and the case set in it picks the alternative held. A step
 * that fails ends the chain with no value, so a plain-text message is told apart from a packed
 * error.
 */
#include "rpc/ta_error.hpp"

#include <absl/strings/escaping.h>
#include <grpcpp/support/status.h>

#include <ostream>

#include "vocabulary.pb.h"

namespace tavirin::rpc {
namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Abseil's decoder also takes unpadded text, pads in the middle and white space; only text
// that passes this check reaches it.
bool is_strict_base64(std::string_view text) {
    if (text.size() < 4 || text.size() % 4 != 0) return false;
    std::size_t data_len = text.size();
    // Two tests take off at most two pads: "QQ==" leaves two characters to check, while "Q==="
    // leaves "Q=", whose pad then fails the alphabet.
    if (text[data_len - 1] == '=') --data_len;
    if (text[data_len - 1] == '=') --data_len;
    for (std::size_t i = 0; i < data_len; ++i) {
        if (!in_alphabet(text[i])) return false;
    }
    return true;
}

}  // namespace

TaError::TaError(const voc::TaError& proto) {
    switch (proto.inner_case()) {
        case voc::TaError::kUserFriendly:
            inner_ = UserFriendly{proto.user_friendly()};
            break;
        case voc::TaError::kOther:
            inner_ = Other{proto.other()};
            break;
        case voc::TaError::kInvariant:
            inner_ = Invariant{proto.invariant()};
            break;
        // With no case set, the member keeps its default, Other with an empty text.
        case voc::TaError::INNER_NOT_SET:
            break;
    }
}

const std::string& TaError::text() const {
    return std::visit([](const auto& kind) -> const std::string& { return kind.text; }, inner_);
}

const char* TaError::what() const noexcept {
    return text().c_str();
}

std::string display(const TaError& error) {
    // Must follow the order of the variant's alternatives, since index() picks the name.
    static constexpr const char* names[] = {"Other", "UserFriendly", "Invariant"};
    return std::string(names[error.index()]) + " { " + error.text() + " }";
}

std::ostream& operator<<(std::ostream& os, const TaError& error) {
    return os << display(error);
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty()) return std::string();
    if (!is_strict_base64(text)) return std::nullopt;
    std::string bytes;
    if (!absl::Base64Unescape(absl::string_view(text.data(), text.size()), &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<TaError> error_from_status(const grpc::Status& status) {
    // An empty message decodes to zero bytes, which parse as a proto with no case set: the result
    // is then an empty Other, not nullopt.
    auto bytes = base64_decode(status.error_message());
    if (!bytes) return std::nullopt;
    voc::TaError proto;
    if (!proto.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) return std::nullopt;
    return TaError(proto);
}

}  // namespace tavirin::rpc
