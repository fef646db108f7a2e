#pragma once
// Errors that hold only for now, and the transfers that go on by themselves: the resumers take
// such a record of an api2 device up again without the user, and the chat shows it as waiting
// for its turn, never as a failure or a pause. Nothing takes up one of a peer reached only
// through the gRPC peer service: the chat shows it paused with its reason (TakenUpBy).

#include "core/records.hpp"
#include "core/ta_error.hpp"

// A namespace of their own: texts refused for now follow another rule under the same name, and
// lookup by the argument's type would find these beside it.
namespace tavirin::for_now {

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
// that nobody paused and that runs again by itself. A receive given up for another device's
// offer is one, without an error.
bool goes_on_by_itself(const IncomingFile& record);
bool goes_on_by_itself(const OutgoingFile& record);

}  // namespace tavirin::for_now
