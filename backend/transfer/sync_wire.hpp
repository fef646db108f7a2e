#pragma once
// SyncRecord on the api2 wire: {ts = whole milliseconds since the epoch, action}.

#include "api2.pb.h"
#include "core/records.hpp"
#include "core/result.hpp"

namespace tavirin::transfer {

// Invariant "missing timestamp" without ts, "invalid timestamp" outside the calendar; an action
// other than Resume or Complete reads as Pause. The time keeps whole milliseconds.
Result<SyncRecord> sync_record_from_wire(const ::api2::SyncRecord& wire);
::api2::SyncRecord sync_record_to_wire(const SyncRecord& record);
// Now, in whole milliseconds.
SyncRecord sync_record_at_now(SyncAction action);

}  // namespace tavirin::transfer
