#pragma once
// The selections by which the background tasks pick the records to act on from a list they
// were just handed. Each walks the list once and keeps its order; copies are deep and share
// nothing with the published list.

#include <vector>

#include "core/records.hpp"

namespace tavirin::process {

// The transfers that go on by themselves (for_now::goes_on_by_itself): those to run again.
OutgoingList outgoing_to_resume(const OutgoingList& list);
IncomingList incoming_to_resume(const IncomingList& list);

// Last action Complete, whatever the state and the error.
std::vector<RecordId> completed_outgoing(const OutgoingList& list);
std::vector<RecordId> completed_incoming(const IncomingList& list);

// Outgoing and not yet delivered.
TextList texts_to_deliver(const TextList& list);
// Incoming and not yet copied.
TextList texts_to_copy(const TextList& list);
// Copied (either direction), or outgoing and delivered.
std::vector<RecordId> finished_texts(const TextList& list);

}  // namespace tavirin::process
