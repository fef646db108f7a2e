#pragma once
// The debug form of records in log lines: `Name { field: value, ... }`, texts quoted,
// optionals as None or Some(value), enumerations by name, times in RFC 3339.

#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace tavirin {

const char* transfer_state_name(TransferState state);
const char* sync_action_name(SyncAction action);
const char* direction_name(Direction direction);
const char* delivery_status_name(DeliveryStatus status);

std::string debug_string(const UtcTime& time);
std::string debug_string(const Uri& uri);
std::string debug_string(const SyncRecord& record);
std::string debug_string(const IncomingFile& file);
std::string debug_string(const OutgoingFile& file);
std::string debug_string(const TextMessage& text);
std::string debug_string(const Device& device);
std::string debug_string(const Peer& peer);
// A float as the shortest text that reads back the same, always with a fraction or
// exponent ("2.0", "0.1", "1e20", "NaN", "inf").
std::string debug_float(float value);

// "(id, record)"
template <class T>
std::string debug_string(const std::pair<RecordId, T>& entry) {
    // Appended one by one: GCC 12 at -O3 warns falsely (-Wrestrict) on "(" + std::to_string().
    std::string out = "(";
    out += std::to_string(entry.first);
    out += ", ";
    out += debug_string(entry.second);
    out += ')';
    return out;
}

// "[a, b]"
template <class T>
std::string debug_string(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_string(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace tavirin
