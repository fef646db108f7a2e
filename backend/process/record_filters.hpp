#pragma once
// The selections by which the background tasks pick the records to act on from a list they
// were just handed. Each walks the list once and keeps its order; copies are deep and share
// nothing with the published list.

#include <vector>

#include "core/records.hpp"
#include "core/ta_error.hpp"

namespace tavirin::process {

// An attempt that its peer's silence ended: the watch of silent peers cut its connection, or a
// connect or greeting had no answer in time. The error is for now: the transfer goes on by
// itself once the peer answers again, which only another attempt can tell.
bool cut_by_silence(const TaError& error);

// An offer the receiver refused while another receive of the name ran there: the transfer's own
// earlier attempt, which its end reached a moment after the next offer came (the sender tries
// again as soon as an attempt is cut), or another device's. The error is for now as well: once
// that receive has ended, the name is taken or free.
bool refused_while_receiving(const TaError& error);

// An offer the receiver refused because it held as many receives open as it may, over either
// peer protocol, or a receive it gave up for another address's offer: for now as well, since a
// place frees as soon as one of them ends.
bool refused_for_want_of_a_place(const TaError& error);

// Either refusal above: the attempt never got going, and the next one waits longer
// (RetryBackoff).
bool refused_for_now(const TaError& error);

// Last action Resume, state Paused, and no error or one that holds for now (above): a transfer
// that should run again.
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
