/*
 * Converts the program's own values to protobuf messages and back. Most conversions cannot fail;
 * those that read an interface or a sync record check the message first and return an error for
 * what the stored form cannot hold. Times leave through timestamp_millis, so a message carries
 * whole milliseconds only.
 */
#include "core/vocabulary_conv.hpp"

#include <google/protobuf/stubs/common.h>

#include <asio/ip/address_v4.hpp>

namespace tavirin {

voc::U128 device_id_to_proto(DeviceId id) {
    voc::U128 proto;
    // The 128-bit id travels as two 64-bit halves: 2^64 + 5 becomes high 1 and low 5.
    proto.set_high(absl::Uint128High64(id));
    proto.set_low(absl::Uint128Low64(id));
    return proto;
}

DeviceId device_id_from_proto(const voc::U128& id) {
    return absl::MakeUint128(id.high(), id.low());
}

std::uint64_t timestamp_millis(const UtcTime& time) {
    return static_cast<std::uint64_t>(time.unix_millis());
}

voc::Milliseconds millis_to_proto(const UtcTime& time) {
    voc::Milliseconds proto;
    proto.set_inner(timestamp_millis(time));
    return proto;
}

voc::Uri uri_to_proto(const Uri& uri) {
    voc::Uri proto;
    // An empty Uri leaves the oneof unset, which uri_from_proto turns back into an empty Uri.
    if (!uri.inner) return proto;
    const std::string& text = uri.inner->text;
    switch (uri.inner->form) {
        case Uri::Form::PathUri:
            proto.set_path_uri(text);
            break;
        case Uri::Form::AppleBookmarkUri:
            proto.set_apple_bookmark_uri(text);
            break;
        case Uri::Form::AppleFileUri:
            proto.set_apple_file_uri(text);
            break;
        case Uri::Form::AndroidUri:
            proto.set_android_uri(text);
            break;
    }
    return proto;
}

Uri uri_from_proto(const voc::Uri& proto) {
    switch (proto.inner_case()) {
        case voc::Uri::kPathUri:
            return Uri{Uri::Inner{Uri::Form::PathUri, proto.path_uri()}};
        case voc::Uri::kAppleBookmarkUri:
            return Uri{Uri::Inner{Uri::Form::AppleBookmarkUri, proto.apple_bookmark_uri()}};
        case voc::Uri::kAppleFileUri:
            return Uri{Uri::Inner{Uri::Form::AppleFileUri, proto.apple_file_uri()}};
        case voc::Uri::kAndroidUri:
            return Uri{Uri::Inner{Uri::Form::AndroidUri, proto.android_uri()}};
        case voc::Uri::INNER_NOT_SET:
            break;
    }
    return Uri{};
}

Result<std::string> uri_path_str(const Uri& uri) {
    if (const std::string* path = uri.path()) return *path;
    return TaError::other("not a path");
}

Result<Uri> path_to_uri(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // A POSIX path is plain bytes and need not be UTF-8, so it is checked before it becomes the
    // text of a Uri.
    if (!google::protobuf::internal::IsStructurallyValidUTF8(text.data(),
                                                             static_cast<int>(text.size()))) {
        return TaError::other("path is not valid UTF-8");
    }
    return Uri::from_path(text);
}

voc::NetworkInterface network_interface_to_proto(const NetworkInterface& interface) {
    voc::NetworkInterface proto;
    proto.set_name(interface.name);
    // The cast needs both enumerations to use the same numbers; network_interface_from_proto
    // relies on this too, for 0 to 4.
    proto.set_type(static_cast<voc::NetworkInterfaceType>(interface.type_));
    proto.set_address(interface.inet.address.to_string());
    proto.set_address_len(interface.inet.prefix_len);
    return proto;
}

voc::NetworkInterfaces network_interfaces_to_proto(const NetworkInterfaces& interfaces) {
    voc::NetworkInterfaces proto;
    for (const NetworkInterface& interface : interfaces) {
        *proto.add_inner() = network_interface_to_proto(interface);
    }
    return proto;
}

// The message is taken by value so that its name can be moved out instead of copied.
Result<NetworkInterface> network_interface_from_proto(voc::NetworkInterface proto) {
    NetworkInterface interface;
    interface.name = std::move(*proto.mutable_name());
    const int type = proto.type();
    interface.type_ = type >= 0 && type <= 4 ? static_cast<NetworkInterfaceType>(type)
                                             : NetworkInterfaceType::Cellular;
    std::error_code ec;
    // The overload with an error code reports a bad address through ec instead of throwing.
    interface.inet.address = asio::ip::make_address_v4(proto.address(), ec);
    if (ec) return TaError::invariant("invalid ipv4 address");
    // Checked before the narrowing to eight bits, where 280 would turn into 24 and pass as a valid
    // prefix.
    if (proto.address_len() > 32) return TaError::invariant("invalid prefix length");
    interface.inet.prefix_len = static_cast<std::uint8_t>(proto.address_len());
    return interface;
}

Result<SyncRecord> sync_record_from_proto(const ::api2::SyncRecord& proto) {
    // Without this check a missing ts would read as its default, 0, and pass for the start of
    // 1970.
    if (!proto.has_ts()) return TaError::invariant("missing timestamp");
    // Beyond the calendar range either way; checked here because millis_to_utc's arithmetic
    // overflows near the ends of the 64-bit range.
    const auto millis = static_cast<std::int64_t>(proto.ts().inner());
    if (millis < -8'334'601'228'800'000 || millis > 8'210'266'876'799'999) {
        return TaError::invariant("invalid timestamp");
    }
    Result<UtcTime> ts = millis_to_utc(millis);
    if (!ts) return std::move(ts).error();
    SyncAction action = SyncAction::Pause;
    if (proto.action() == ::api2::Resume) action = SyncAction::Resume;
    if (proto.action() == ::api2::Complete) action = SyncAction::Complete;
    return SyncRecord{*ts, action};
}

::api2::SyncRecord sync_record_to_proto(const SyncRecord& record) {
    ::api2::SyncRecord proto;
    *proto.mutable_ts() = millis_to_proto(record.ts);
    // Depends on both enumerations numbering the actions alike, whereas sync_record_from_proto
    // compares them by name.
    proto.set_action(static_cast<::api2::SyncAction>(record.action));
    return proto;
}

SyncRecord sync_record_now(SyncAction action) {
    // Truncated so that the record kept here equals the one read back from its message, which has
    // no finer part.
    return SyncRecord{UtcTime::now().truncated_to_millis(), action};
}

}  // namespace tavirin
