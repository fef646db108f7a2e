#include "core/ta_error.hpp"

#include <absl/strings/escaping.h>
#include <grpcpp/support/status.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "async/os_error.hpp"
#include "core/proto_codec.hpp"
#include "vocabulary.pb.h"

namespace tavirin {

namespace {

std::string_view kind_name(TaError::Kind kind) {
    switch (kind) {
        case TaError::Kind::UserFriendly:
            return "UserFriendly";
        case TaError::Kind::Other:
            return "Other";
        case TaError::Kind::Invariant:
            return "Invariant";
    }
    return "Other";
}

bool in_base64_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Abseil also takes unpadded text and skips blanks ("Timeout expired" would decode), so the
// shape is checked first: whole groups of four, padding only at the very end.
bool is_padded_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    size_t body = text.size();
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
    for (size_t i = 0; i < body; ++i) {
        if (!in_base64_alphabet(text[i])) return false;
    }
    // With whole groups of four, one or two trailing '=' always complete the last group.
    return true;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string error_display(const TaError& error) {
    std::string out(kind_name(error.kind()));
    out += " { ";
    out += error.text();
    out += " }";
    return out;
}

std::string error_debug(const TaError& error) {
    std::string out(kind_name(error.kind()));
    out += '(';
    out += debug_quote(error.text());
    out += ')';
    return out;
}

std::ostream& operator<<(std::ostream& os, const TaError& error) {
    return os << error_debug(error);
}

TaError error_from_errno(int err) {
    if (err == ENOENT || err == ENOTDIR) return TaError::user_friendly("not found");
    return TaError::other(std::system_category().message(err) + " (os error " +
                          std::to_string(err) + ")");
}

TaError error_from_io(std::error_code code) {
    // Asio's socket errors carry errno under a category of its own: the same texts as errno.
    if (const auto number = async::os_error_number(code)) return error_from_errno(*number);
    return TaError::other(code.message());
}

voc::TaError error_to_proto(const TaError& error) {
    voc::TaError proto;
    switch (error.kind()) {
        case TaError::Kind::UserFriendly:
            proto.set_user_friendly(error.text());
            break;
        case TaError::Kind::Other:
            proto.set_other(error.text());
            break;
        case TaError::Kind::Invariant:
            proto.set_invariant(error.text());
            break;
    }
    return proto;
}

TaError error_from_proto(const voc::TaError& proto) {
    switch (proto.inner_case()) {
        case voc::TaError::kUserFriendly:
            return TaError::user_friendly(proto.user_friendly());
        case voc::TaError::kOther:
            return TaError::other(proto.other());
        case voc::TaError::kInvariant:
            return TaError::invariant(proto.invariant());
        case voc::TaError::INNER_NOT_SET:
            break;
    }
    // Only a foreign peer sends a kindless error; it must not end anything.
    return TaError::other({});
}

std::string status_text_from_error(const voc::TaError& proto) {
    std::string bytes;
    proto.SerializeToString(&bytes);
    return absl::Base64Escape(bytes);
}

bool error_from_status_text(std::string_view text, voc::TaError* out) {
    if (!is_padded_base64(text)) return false;
    std::string bytes;
    if (!absl::Base64Unescape(absl::string_view(text.data(), text.size()), &bytes)) return false;
    // The codec's wire check refuses a field 1-3 of the wrong wire type and text that is
    // not UTF-8, which protobuf's own parser would skip or merely log.
    voc::TaError parsed;
    if (!decode_into(std::string_view(bytes), parsed)) return false;
    *out = std::move(parsed);
    return true;
}

voc::TaError proto_error_from_status(grpc::Status status) {
    voc::TaError proto;
    if (!error_from_status_text(status.error_message(), &proto)) {
        proto.set_other(status.error_message());
    }
    return proto;
}

TaError error_from_status(grpc::Status status) {
    voc::TaError proto;
    if (!error_from_status_text(status.error_message(), &proto) ||
        proto.inner_case() == voc::TaError::INNER_NOT_SET) {
        return TaError::other(status.error_message());
    }
    return error_from_proto(proto);
}

grpc::Status status_from_error(const TaError& error) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, status_text_from_error(error_to_proto(error)));
}

}  // namespace tavirin
