/*
 * Converts a sync record between its protobuf form and the in-memory one, and stamps new ones with
 * the current time.
 */
#include "transfer/sync_wire.hpp"

namespace tavirin::transfer {

Result<SyncRecord> sync_record_from_wire(const ::api2::SyncRecord& wire) {
    if (!wire.has_ts()) return TaError::invariant("missing timestamp");
    auto ts = millis_to_utc(static_cast<std::int64_t>(wire.ts().inner()));
    if (!ts) return TaError::invariant("invalid timestamp");
    SyncAction action = wire.action() == ::api2::Resume     ? SyncAction::Resume
                        : wire.action() == ::api2::Complete ? SyncAction::Complete
                                                            : SyncAction::Pause;
    return SyncRecord{ts->truncated_to_millis(), action};
}

::api2::SyncRecord sync_record_to_wire(const SyncRecord& record) {
    ::api2::SyncRecord wire;
    // A time before the epoch wraps here, and the signed cast in sync_record_from_wire undoes it:
    // -1 ms travels as 2^64 - 1.
    wire.mutable_ts()->set_inner(static_cast<std::uint64_t>(record.ts.unix_millis()));
    // The cast relies on both enums numbering their actions alike.
    wire.set_action(static_cast<::api2::SyncAction>(record.action));
    return wire;
}

SyncRecord sync_record_at_now(SyncAction action) {
    return SyncRecord{UtcTime::now().truncated_to_millis(), action};
}

}  // namespace tavirin::transfer
