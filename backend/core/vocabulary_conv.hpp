#pragma once
// Conversions between the stored records and their `voc` (and api2 SyncRecord) messages.
// All pure: none of them touches Storage.

#include <cstdint>
#include <filesystem>
#include <string>

#include "api2.pb.h"
#include "core/network_interface.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "vocabulary.pb.h"

namespace tavirin {

voc::U128 device_id_to_proto(DeviceId id);
DeviceId device_id_from_proto(const voc::U128& id);

// Whole milliseconds since the epoch, the part below one millisecond dropped. A time before
// the epoch wraps, as it would on the wire; no clock of this system yields one.
std::uint64_t timestamp_millis(const UtcTime& time);
voc::Milliseconds millis_to_proto(const UtcTime& time);

voc::Uri uri_to_proto(const Uri& uri);
Uri uri_from_proto(const voc::Uri& uri);
// The path of a PathUri; Other "not a path" for the other forms and for an empty Uri.
Result<std::string> uri_path_str(const Uri& uri);
// Other "path is not valid UTF-8" for a path that cannot travel as text.
Result<Uri> path_to_uri(const std::filesystem::path& path);

voc::NetworkInterface network_interface_to_proto(const NetworkInterface& interface);
voc::NetworkInterfaces network_interfaces_to_proto(const NetworkInterfaces& interfaces);
// A type outside the enumeration is Cellular; the address must be dotted-decimal IPv4 and the
// prefix at most 32 (Invariant otherwise). The default-route flag is absent.
Result<NetworkInterface> network_interface_from_proto(voc::NetworkInterface proto);

// Invariant "missing timestamp" without ts, "invalid timestamp" outside the calendar; an
// action other than Resume or Complete reads as Pause.
Result<SyncRecord> sync_record_from_proto(const ::api2::SyncRecord& proto);
::api2::SyncRecord sync_record_to_proto(const SyncRecord& record);
// Now, in whole milliseconds.
SyncRecord sync_record_now(SyncAction action);

}  // namespace tavirin
