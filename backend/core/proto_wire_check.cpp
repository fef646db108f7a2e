#include "core/proto_wire_check.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <string_view>

#include "core/proto_names.hpp"
#include "core/utf8_char.hpp"

namespace tavirin {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum class WireType {
    Varint = 0,
    SixtyFourBit,
    LengthDelimited,
    StartGroup,
    EndGroup,
    ThirtyTwoBit
};

const char* wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint:
            return "Varint";
        case WireType::SixtyFourBit:
            return "SixtyFourBit";
        case WireType::LengthDelimited:
            return "LengthDelimited";
        case WireType::StartGroup:
            return "StartGroup";
        case WireType::EndGroup:
            return "EndGroup";
        case WireType::ThirtyTwoBit:
            return "ThirtyTwoBit";
    }
    return "";
}

WireType declared_wire_type(FieldDescriptor::Type type) {
    switch (type) {
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
            return WireType::SixtyFourBit;
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
            return WireType::ThirtyTwoBit;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return WireType::LengthDelimited;
        case FieldDescriptor::TYPE_GROUP:
            return WireType::StartGroup;
        default:
            return WireType::Varint;
    }
}

// Standard UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::uint8_t* p, const std::uint8_t* end) {
    std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    while (!rest.empty()) {
        if (static_cast<unsigned char>(rest.front()) < 0x80) {
            rest.remove_prefix(1);
            continue;
        }
        const std::ptrdiff_t size = utf8_char_size(rest);
        if (size < 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(size));
    }
    return true;
}

using Failure = std::optional<WireError>;

Failure fail(std::string description) {
    return WireError{std::move(description), {}};
}

// Reads never stop at the end of a nested message, only at the end of the input: a nested field
// that runs past its message's length is noticed when the message ends ("delimited length
// exceeded"), as peers report it.
//
// Given room for the output, the walk also writes the bytes without their undeclared fields:
// every other byte in its order, each nested message's length rewritten to what is left of it.
// The new length takes as many bytes as the old one (padded with continuation bits), so that
// nothing already written moves; protobuf's parser reads such a length as it reads the one it
// replaces.
class Walker {
public:
    explicit Walker(std::span<const std::uint8_t> bytes, std::uint8_t* out = nullptr)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), copied_(p_), out_(out) {}

    Failure fields(const Descriptor& type, const std::uint8_t* stop, int budget) {
        while (p_ < stop) {
            const std::uint8_t* start = p_;
            std::uint32_t tag = 0;
            WireType wire = WireType::Varint;
            if (auto f = key(tag, wire)) return f;
            const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(tag));
            if (field == nullptr) {
                if (auto f = skip(wire, tag, budget)) return f;
                undeclared_ += static_cast<std::size_t>(p_ - start);
                copy_up_to(start);
                copied_ = p_;
                continue;
            }
            if (auto f = known_field(*field, wire, budget)) {
                f->path.emplace_back(type.name(), error_field_name(*field));
                return f;
            }
        }
        return std::nullopt;
    }

    const std::uint8_t* end() const { return end_; }
    // The bytes of the undeclared fields passed so far, nested ones once.
    std::size_t undeclared() const { return undeclared_; }
    // Once the walk is over: the end of what it wrote.
    std::uint8_t* finish() {
        copy_up_to(p_);
        return out_;
    }

private:
    void copy_up_to(const std::uint8_t* to) {
        if (out_ == nullptr) return;
        out_ = std::copy(copied_, to, out_);
        copied_ = to;
    }

    // A length at `at` of `width` bytes, the last of them without the continuation bit.
    static void write_padded(std::uint8_t* at, std::ptrdiff_t width, std::uint64_t value) {
        for (std::ptrdiff_t i = 0; i < width; ++i, value >>= 7) {
            at[i] = static_cast<std::uint8_t>((value & 0x7F) | (i + 1 < width ? 0x80 : 0));
        }
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // At most ten bytes; the tenth may only carry the 64th bit.
    Failure varint(std::uint64_t& value) {
        value = 0;
        for (int count = 0; count < 10 && p_ < end_; ++count) {
            std::uint8_t b = *p_++;
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * count);
            if (b < 0x80) {
                if (count == 9 && b >= 0x02) break;
                return std::nullopt;
            }
        }
        return fail("invalid varint");
    }

    // Keys and lengths: protobuf's parser reads them from at most five bytes and refuses a
    // longer form of even a small value, so the walk refuses it too, in words of its own.
    static constexpr std::ptrdiff_t short_varint_max_bytes = 5;

    Failure short_varint(std::uint64_t& value, std::string_view what) {
        const std::uint8_t* start = p_;
        if (auto f = varint(value)) return f;
        if (p_ - start > short_varint_max_bytes)
            return fail(
                fmt::format("invalid {}: longer than {} bytes", what, short_varint_max_bytes));
        return std::nullopt;
    }

    Failure key(std::uint32_t& tag, WireType& wire) {
        std::uint64_t value;
        if (auto f = short_varint(value, "key")) return f;
        if (value > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", value));
        std::uint64_t type = value & 7;
        if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
        wire = static_cast<WireType>(type);
        tag = static_cast<std::uint32_t>(value >> 3);
        if (tag < 1) return fail(fmt::format("invalid tag value: {}", tag));
        return std::nullopt;
    }

    Failure length(std::uint64_t& len) {
        if (auto f = short_varint(len, "length")) return f;
        if (len > remaining()) return fail("buffer underflow");
        return std::nullopt;
    }

    Failure fixed(std::size_t width) {
        if (remaining() < width) return fail("buffer underflow");
        p_ += width;
        return std::nullopt;
    }

    Failure skip(WireType wire, std::uint32_t tag, int budget) {
        if (budget == 0) return fail("recursion limit reached");
        std::uint64_t len = 0;
        switch (wire) {
            case WireType::Varint:
                if (auto f = varint(len)) return f;
                return std::nullopt;
            case WireType::SixtyFourBit:
                return fixed(8);
            case WireType::ThirtyTwoBit:
                return fixed(4);
            case WireType::LengthDelimited:
                if (auto f = length(len)) return f;
                p_ += len;
                return std::nullopt;
            case WireType::StartGroup:
                for (;;) {
                    std::uint32_t inner_tag = 0;
                    WireType inner_wire = WireType::Varint;
                    if (auto f = key(inner_tag, inner_wire)) return f;
                    if (inner_wire == WireType::EndGroup) {
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        return std::nullopt;
                    }
                    if (auto f = skip(inner_wire, inner_tag, budget - 1)) return f;
                }
            case WireType::EndGroup:
                return fail("unexpected end group tag");
        }
        return std::nullopt;
    }

    Failure known_field(const FieldDescriptor& field, WireType wire, int budget) {
        WireType declared = declared_wire_type(field.type());
        if (wire != declared) {
            if (field.is_packable() && wire == WireType::LengthDelimited) return packed(field);
            return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire),
                                    wire_type_name(declared)));
        }
        return value(field, budget);
    }

    Failure value(const FieldDescriptor& field, int budget) {
        std::uint64_t len;
        switch (declared_wire_type(field.type())) {
            case WireType::Varint:
                return varint(len);
            case WireType::SixtyFourBit:
                return fixed(8);
            case WireType::ThirtyTwoBit:
                return fixed(4);
            case WireType::LengthDelimited:
                break;
            case WireType::StartGroup:
            case WireType::EndGroup:
                return fail("unexpected end group tag");
        }
        if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
            if (budget == 0) return fail("recursion limit reached");
            const std::uint8_t* length_at = p_;
            if (auto f = length(len)) return f;
            copy_up_to(p_);
            std::uint8_t* content = out_;
            const std::uint8_t* stop = p_ + len;
            if (auto f = fields(*field.message_type(), stop, budget - 1)) return f;
            if (p_ != stop) return fail("delimited length exceeded");
            if (out_ != nullptr) {
                copy_up_to(p_);
                const std::ptrdiff_t width = p_ - length_at - static_cast<std::ptrdiff_t>(len);
                write_padded(content - width, width, static_cast<std::uint64_t>(out_ - content));
            }
            return std::nullopt;
        }
        if (auto f = length(len)) return f;
        const std::uint8_t* start = p_;
        p_ += len;
        if (field.type() == FieldDescriptor::TYPE_STRING && !is_utf8(start, p_)) {
            return fail("invalid string value: data is not UTF-8 encoded");
        }
        return std::nullopt;
    }

    // A repeated number field may come as one length-delimited run of its values.
    Failure packed(const FieldDescriptor& field) {
        std::uint64_t len;
        if (auto f = length(len)) return f;
        const std::uint8_t* stop = p_ + len;
        while (p_ < stop) {
            if (auto f = value(field, 0)) return f;
        }
        if (p_ != stop) return fail("delimited length exceeded");
        return std::nullopt;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::size_t undeclared_ = 0;
    // Copy mode: the input before `copied_` is written (or left out), up to `out_`.
    const std::uint8_t* copied_;
    std::uint8_t* out_;
};

}  // namespace

std::string WireError::text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : path) {
        out += message;
        out += '.';
        out += field;
        out += ": ";
    }
    out += description;
    return out;
}

std::optional<WireError> check_wire(const Descriptor& type, std::span<const std::uint8_t> bytes) {
    return check_wire(type, bytes, nullptr);
}

std::optional<WireError> check_wire(const Descriptor& type, std::span<const std::uint8_t> bytes,
                                    std::optional<std::vector<std::uint8_t>>* declared) {
    Walker walker(bytes);
    if (auto f = walker.fields(type, walker.end(), decode_nesting_budget)) return f;
    if (declared == nullptr || walker.undeclared() == 0) return std::nullopt;
    auto& out = declared->emplace(bytes.size() - walker.undeclared());
    Walker copier(bytes, out.data());
    (void)copier.fields(type, copier.end(), decode_nesting_budget);
    out.resize(static_cast<std::size_t>(copier.finish() - out.data()));
    return std::nullopt;
}

}  // namespace tavirin
