/*
 * Sorts errors into temporary and lasting ones by comparing them with errors built here from
 * shared texts, then combines that with a record's last action and status to tell whether it
 * resumes alone.
 */
#include "core/for_now.hpp"

#include <cerrno>
#include <string>

namespace tavirin::for_now {
namespace {

template <class Record>
bool waits_to_resume(const Record& record) {
    // With Resume and Paused, ETIMEDOUT or no error gives true; any error outside the temporary
    // ones gives false.
    return record.sync_record.action == SyncAction::Resume &&
           (!record.error || cut_by_silence(*record.error) || refused_for_now(*record.error)) &&
           record.status == TransferState::Paused;
}

}  // namespace

bool cut_by_silence(const TaError& error) {
    return error == error_from_errno(ETIMEDOUT);
}

bool refused_while_receiving(const TaError& error) {
    return error == TaError::other(std::string(receive_running_text));
}

bool refused_for_want_of_a_place(const TaError& error) {
    return error == TaError::user_friendly(std::string(too_many_receives_text)) ||
           error == TaError::other(std::string(too_many_open_receives_text));
}

bool refused_for_now(const TaError& error) {
    return refused_while_receiving(error) || refused_for_want_of_a_place(error);
}

bool goes_on_by_itself(const IncomingFile& record) {
    return waits_to_resume(record);
}

bool goes_on_by_itself(const OutgoingFile& record) {
    return waits_to_resume(record);
}

}  // namespace tavirin::for_now
