/*
 * Decides from a fixed table whether a transfer may change state; it stores nothing.
 */
#include "core/transfer_state.hpp"

namespace tavirin {

bool state_change_allowed(TransferState from, TransferState to) {
    using S = TransferState;
    switch (from) {
        case S::Paused:
            return to == S::Indeterminate || to == S::Starting || to == S::Progress;
        case S::Indeterminate:
            // Even staying Indeterminate is allowed, while the other states refuse a change to
            // themselves.
            return true;
        case S::Starting:
            return to == S::Paused || to == S::Progress || to == S::Stopping;
        case S::Progress:
            return to == S::Paused || to == S::Stopping;
        case S::Stopping:
            return to == S::Paused;
    }
    return false;
}

}  // namespace tavirin
