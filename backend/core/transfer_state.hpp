#pragma once
// The state guard of a transfer: which changes of TransferState are allowed. A task claims a
// record by moving it to Starting, which only Paused and Indeterminate allow, so two tasks
// can never both hold one record.

#include "core/records.hpp"

namespace tavirin {

bool state_change_allowed(TransferState from, TransferState to);

}  // namespace tavirin
