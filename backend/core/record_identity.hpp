#pragma once
// Whether two copies of a transfer or text are one record. A run never gives one id to two
// records, but a load may put another record under an id (Storage's restore), so a task that
// copied a record and waited must find the same record again before it acts on the id: the same
// fields that never change over a record's life.

#include "core/records.hpp"

namespace tavirin {

// Same peer, name and creation time.
bool same_record(const IncomingFile& a, const IncomingFile& b);
bool same_record(const OutgoingFile& a, const OutgoingFile& b);
// Same peer, time, direction and text.
bool same_record(const TextMessage& a, const TextMessage& b);

}  // namespace tavirin
