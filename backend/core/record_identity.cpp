/*
 * Compares only fields that identify a record, so copies still match after progress or status
 * changed.
 */
#include "core/record_identity.hpp"

namespace tavirin {
namespace {

bool same_transfer_fields(const auto& a, const auto& b) {
    return a.peer == b.peer && a.name == b.name && a.ts == b.ts;
}

}  // namespace

bool same_record(const IncomingFile& a, const IncomingFile& b) {
    return same_transfer_fields(a, b);
}

bool same_record(const OutgoingFile& a, const OutgoingFile& b) {
    return same_transfer_fields(a, b);
}

// The text comes last: its bytes matter only once the other fields agree.
bool same_record(const TextMessage& a, const TextMessage& b) {
    return a.peer == b.peer && a.ts == b.ts && a.direction == b.direction && a.text == b.text;
}

}  // namespace tavirin
