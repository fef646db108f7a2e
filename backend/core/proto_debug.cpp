/*
 * Renders a protobuf message as one line of text by reflection, working from its descriptor
 * instead of its generated class. A message writes its name and then hands plain fields to
 * append_field and real oneofs to append_oneof; both end in append_value, which formats one value
 * by its C++ type or recurses into append_message for a nested message. The helpers append to a
 * single string passed down by reference, and the order of the calls is the order of the text. The
 * size limit applies to each string or bytes value on its own, so a repeated field still prints
 * every element.
 */
#include "core/proto_debug.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdlib>

#include "core/proto_names.hpp"
#include "core/ta_error.hpp"
#include "core/utf8_head.hpp"

namespace tavirin {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Shortest text that reads back as the same value, with ".0" on whole numbers; outside
// 1e-4 <= |v| < 1e16 in exponent form without padding (1e16, 1.5e-7).
template <class F>
std::string float_text(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string sign = std::signbit(v) ? "-" : "";
    // Zero leaves early because it lies below the 1e-4 limit and would otherwise print as 0e0; the
    // sign is kept, so negative zero gives -0.0.
    if (v == 0) return sign + "0.0";
    // fmt gives the shortest round-trip digits ("1.5", "1e+16", "3.4028235e+38", "1e-05");
    // take the digits and the decimal exponent of the first one from it.
    std::string shortest = fmt::format("{}", std::fabs(v));
    // Without an exponent part `at` is npos, and substr(0, at) below then takes the whole text.
    // atoi accepts the plus sign of "e+16".
    auto at = shortest.find('e');
    int exponent = at == std::string::npos ? 0 : std::atoi(shortest.c_str() + at + 1);
    std::string digits;
    int point = -1;
    for (char c : shortest.substr(0, at)) {
        if (c == '.') {
            point = static_cast<int>(digits.size());
        } else {
            digits += c;
        }
    }
    if (point < 0) point = static_cast<int>(digits.size());
    // Dropping a leading zero moves the point left with it: "0.00015" gives digits "000015" and
    // point 1, then "15" and point -3. One digit always stays.
    while (digits.size() > 1 && digits.front() == '0') {
        digits.erase(0, 1);
        --point;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The exponent now belongs to the first digit kept: 0.00015 gives 0 + (-3) - 1 = -4, and
    // "1234.5" with point 4 gives 3.
    exponent += point - 1;
    F magnitude = std::fabs(v);
    // The limits are converted to F so that a float is compared at its own precision: the float
    // nearest 1e-4 is slightly below the double 1e-4, yet prints as 0.0001.
    if (magnitude < F(1e-4) || magnitude >= F(1e16)) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1) {
            mantissa += '.';
            mantissa.append(digits, 1);
        }
        return fmt::format("{}{}e{}", sign, mantissa, exponent);
    }
    std::string out = sign;
    if (exponent < 0) {
        out += "0.";
        // An exponent of -4 puts three zeros after the point, so digits "15" become 0.00015.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    // Number of digits before the point. For 1500 the digits are "15" and whole is 4, so two zeros
    // are put back and the result is 1500.0; 1234.5 is split after its fourth digit.
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
    }
    return out;
}

std::string enum_text(const FieldDescriptor& field, int number) {
    const auto* value = field.enum_type()->FindValueByNumber(number);
    return value != nullptr ? camel_case(value->name()) : std::to_string(number);
}

std::string bytes_text(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        // The cast keeps bytes from 0x80 up positive where char is signed: 0xFF prints as 255, not
        // -1.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
    return out;
}

// A string or bytes value; only its start when it is long.
void append_text_value(std::string& out, const FieldDescriptor& field, std::string_view value) {
    const bool bytes = field.type() == FieldDescriptor::TYPE_BYTES;
    // A string ends before the character the limit falls in.
    const std::string_view shown =
        bytes ? value.substr(0, debug_value_limit) : utf8_head(value, debug_value_limit);
    // The limit counts bytes of the value, not of the output; escapes or the decimal list can make
    // the printed text several times longer.
    out += bytes ? bytes_text(shown) : debug_quote(shown);
    if (shown.size() < value.size()) out += fmt::format("\xE2\x80\xA6 ({} bytes)", value.size());
}

// Declared ahead because append_value and append_message call each other.
void append_message(std::string& out, const Message& msg);

// One value of a field: the singular value when index < 0, else element `index`.
void append_value(std::string& out, const Message& msg, const FieldDescriptor& field, int index) {
    const Reflection& r = *msg.GetReflection();
    bool one = index < 0;
    // Reflection getters must match the field's C++ type, and protobuf aborts on a mismatch, so
    // each case calls its own pair of getters.
    switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            out += std::to_string(one ? r.GetInt32(msg, &field)
                                      : r.GetRepeatedInt32(msg, &field, index));
            return;
        case FieldDescriptor::CPPTYPE_INT64:
            out += std::to_string(one ? r.GetInt64(msg, &field)
                                      : r.GetRepeatedInt64(msg, &field, index));
            return;
        case FieldDescriptor::CPPTYPE_UINT32:
            out += std::to_string(one ? r.GetUInt32(msg, &field)
                                      : r.GetRepeatedUInt32(msg, &field, index));
            return;
        case FieldDescriptor::CPPTYPE_UINT64:
            out += std::to_string(one ? r.GetUInt64(msg, &field)
                                      : r.GetRepeatedUInt64(msg, &field, index));
            return;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            out += float_text(one ? r.GetDouble(msg, &field)
                                  : r.GetRepeatedDouble(msg, &field, index));
            return;
        case FieldDescriptor::CPPTYPE_FLOAT:
            out +=
                float_text(one ? r.GetFloat(msg, &field) : r.GetRepeatedFloat(msg, &field, index));
            return;
        case FieldDescriptor::CPPTYPE_BOOL:
            out += (one ? r.GetBool(msg, &field) : r.GetRepeatedBool(msg, &field, index)) ? "true"
                                                                                          : "false";
            return;
        case FieldDescriptor::CPPTYPE_ENUM:
            // The value is read as a plain number, so one the schema does not name still reaches
            // enum_text and prints as that number.
            out += enum_text(field, one ? r.GetEnumValue(msg, &field)
                                        : r.GetRepeatedEnumValue(msg, &field, index));
            return;
        case FieldDescriptor::CPPTYPE_STRING: {
            // The reference returned below may point into the message or into scratch, so scratch
            // has to live until the text is appended.
            std::string scratch;
            const std::string& s = one ? r.GetStringReference(msg, &field, &scratch)
                                       : r.GetRepeatedStringReference(msg, &field, index, &scratch);
            append_text_value(out, field, s);
            return;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            append_message(
                out, one ? r.GetMessage(msg, &field) : r.GetRepeatedMessage(msg, &field, index));
            return;
    }
}

void append_field(std::string& out, const Message& msg, const FieldDescriptor& field) {
    const Reflection& r = *msg.GetReflection();
    // Repeated fields are handled first because they have no presence and HasField must not be
    // called on them. An empty one prints as [].
    if (field.is_repeated()) {
        out += '[';
        for (int i = 0, n = r.FieldSize(msg, &field); i < n; ++i) {
            if (i > 0) out += ", ";
            append_value(out, msg, field, i);
        }
        out += ']';
    } else if (field.has_presence()) {
        if (!r.HasField(msg, &field)) {
            out += "None";
            return;
        }
        out += "Some(";
        append_value(out, msg, field, -1);
        out += ')';
    } else {
        // A field without presence cannot tell unset from its default, so the default is printed,
        // such as 0 or an empty string in quotes.
        append_value(out, msg, field, -1);
    }
}

void append_oneof(std::string& out, const Message& msg, const OneofDescriptor& oneof) {
    const FieldDescriptor* chosen = msg.GetReflection()->GetOneofFieldDescriptor(msg, &oneof);
    if (chosen == nullptr) {
        out += "None";
        return;
    }
    out += "Some(";
    out += camel_case(chosen->name());
    out += '(';
    // Calls append_value directly, since append_field would wrap the payload in a second
    // Some(...).
    append_value(out, msg, *chosen, -1);
    out += "))";
}

// Plain fields in schema order, then the oneofs.
void append_message(std::string& out, const Message& msg) {
    const auto& type = *msg.GetDescriptor();
    out += type.name();
    bool first = true;
    // Writes the separator and the name of a field; `first` is shared by both loops, so a message
    // that has only oneofs still opens its brace correctly.
    auto open = [&](const std::string& name) {
        out += first ? " { " : ", ";
        first = false;
        out += printed_field_name(name);
        out += ": ";
    };
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor& field = *type.field(i);
        // A proto3 optional field sits in a synthetic oneof, which does not count as real, so it
        // stays here and prints as Some(...) or None.
        if (field.real_containing_oneof() != nullptr) continue;
        open(field.name());
        append_field(out, msg, field);
    }
    // Protobuf lists real oneofs before synthetic ones, so indexes below the real count never
    // reach a synthetic oneof.
    for (int i = 0; i < type.real_oneof_decl_count(); ++i) {
        open(type.oneof_decl(i)->name());
        append_oneof(out, msg, *type.oneof_decl(i));
    }
    if (!first) out += " }";
}

}  // namespace

std::string debug_form(const Message& msg) {
    std::string out;
    append_message(out, msg);
    return out;
}

// Takes the name as the schema spells it; a name the message does not have gives None, the same as
// a oneof with nothing set.
std::string debug_oneof(const Message& msg, std::string_view oneof_name) {
    const auto* oneof = msg.GetDescriptor()->FindOneofByName(std::string(oneof_name));
    if (oneof == nullptr) return "None";
    std::string out;
    append_oneof(out, msg, *oneof);
    return out;
}

}  // namespace tavirin
