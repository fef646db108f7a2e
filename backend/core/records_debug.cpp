/*
 * Renders records and their enums as one-line text in the shape of Rust's Debug output, such as
 * `Some(5)` or `Peer { id: 1, ... }`. The small helpers handle optional values and numbers, and
 * the `debug_string` overloads put them together, those for files calling the ones for
 * `SyncRecord` and `Uri`. Nothing here changes a record.
 */
#include "core/records_debug.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tavirin {
namespace {

// `show` runs only when there is a value, so it need not handle an absent one.
template <class T, class F>
std::string debug_optional(const std::optional<T>& value, F&& show) {
    return value ? "Some(" + show(*value) + ")" : "None";
}

std::string debug_size(const std::optional<std::uint64_t>& size) {
    return debug_optional(size, [](std::uint64_t v) { return std::to_string(v); });
}

std::string debug_error(const std::optional<TaError>& error) {
    return debug_optional(error, [](const TaError& e) { return error_debug(e); });
}

std::string debug_speed(const std::optional<float>& speed) {
    return debug_optional(speed, [](float v) { return debug_float(v); });
}

}  // namespace

const char* transfer_state_name(TransferState state) {
    switch (state) {
        case TransferState::Paused:
            return "Paused";
        case TransferState::Indeterminate:
            return "Indeterminate";
        case TransferState::Starting:
            return "Starting";
        case TransferState::Progress:
            return "Progress";
        case TransferState::Stopping:
            return "Stopping";
    }
    // Reached only by a value outside the enumerators, for instance one cast from a number; the
    // switch has no default, so a compiler can warn of a missing case.
    return "Paused";
}

const char* sync_action_name(SyncAction action) {
    switch (action) {
        case SyncAction::Pause:
            return "Pause";
        case SyncAction::Resume:
            return "Resume";
        case SyncAction::Complete:
            return "Complete";
    }
    return "Pause";
}

// Tests one enumerator only: a third one would print as "Outgoing" until it is handled here.
const char* direction_name(Direction direction) {
    return direction == Direction::Incoming ? "Incoming" : "Outgoing";
}

const char* delivery_status_name(DeliveryStatus status) {
    return status == DeliveryStatus::Delivered ? "Delivered" : "NotDelivered";
}

std::string debug_float(float value) {
    // NaN and the infinities leave first, because the last step would otherwise turn "inf" into
    // "inf.0".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    // Drops the plus sign of an exponent: "1e+20" becomes "1e20". A negative exponent keeps its
    // sign.
    if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
    // A whole number gets a fraction, so 5 prints as "5.0" and still reads as a float; a text with
    // an exponent is left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string debug_string(const UtcTime& time) {
    return format_rfc3339(time);
}

std::string debug_string(const Uri& uri) {
    if (!uri.inner) return "Uri { inner: None }";
    // Doubled braces print as single ones in a format string.
    return fmt::format("Uri {{ inner: Some({}({})) }}", uri_form_name(uri.inner->form),
                       debug_quote(uri.inner->text));
}

std::string debug_string(const SyncRecord& record) {
    return fmt::format("SyncRecord {{ ts: {}, action: {} }}", format_rfc3339(record.ts),
                       sync_action_name(record.action));
}

// `committed` and `partial_dir` are left out, so two records that differ only there print alike.
std::string debug_string(const IncomingFile& f) {
    return fmt::format(
        "IncomingFile {{ peer: {}, name: {}, size: {}, transferred: {}, status: {}, error: {}, "
        "sync_record: {}, ts: {}, mbytes_per_sec: {} }}",
        device_id_text(f.peer), debug_quote(f.name), debug_size(f.size), f.transferred,
        transfer_state_name(f.status), debug_error(f.error), debug_string(f.sync_record),
        format_rfc3339(f.ts), debug_speed(f.mbytes_per_sec));
}

// Leaves out `sending` and `sent_version` in the same way.
std::string debug_string(const OutgoingFile& f) {
    return fmt::format(
        "OutgoingFile {{ peer: {}, name: {}, size: {}, transferred: {}, status: {}, error: {}, "
        "sync_record: {}, ts: {}, uri: {}, mbytes_per_sec: {} }}",
        device_id_text(f.peer), debug_quote(f.name), debug_size(f.size), f.transferred,
        transfer_state_name(f.status), debug_error(f.error), debug_string(f.sync_record),
        format_rfc3339(f.ts), debug_string(f.uri), debug_speed(f.mbytes_per_sec));
}

// The whole text goes in, quoted, so the result grows with the message and shows its content.
std::string debug_string(const TextMessage& t) {
    return fmt::format(
        "TextMessage {{ peer: {}, ts: {}, direction: {}, text: {}, copied: {}, "
        "delivery_status: {} }}",
        device_id_text(t.peer), format_rfc3339(t.ts), direction_name(t.direction),
        debug_quote(t.text.str()), t.copied, delivery_status_name(t.delivery_status));
}

std::string debug_string(const Device& device) {
    return fmt::format("Device {{ id: {}, name: {} }}", device_id_text(device.id),
                       debug_quote(device.name));
}

std::string debug_string(const Peer& peer) {
    return fmt::format("Peer {{ id: {}, name: {}, ip: {} }}", device_id_text(peer.id),
                       debug_quote(peer.name), peer.ip.to_string());
}

}  // namespace tavirin
