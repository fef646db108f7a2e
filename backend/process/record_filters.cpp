#include "process/record_filters.hpp"

#include <cerrno>

namespace tavirin::process {
namespace {

template <class Record>
bool ready_to_resume(const Record& record) {
    return record.sync_record.action == SyncAction::Resume &&
           (!record.error || cut_by_silence(*record.error) || refused_for_now(*record.error)) &&
           record.status == TransferState::Paused;
}

template <class Entry, class Pred>
std::vector<Entry> copies_of(const std::vector<Entry>& list, Pred pred) {
    std::vector<Entry> out;
    for (const Entry& entry : list)
        if (pred(entry.second)) out.push_back(entry);
    return out;
}

template <class Entry, class Pred>
std::vector<RecordId> ids_of(const std::vector<Entry>& list, Pred pred) {
    std::vector<RecordId> out;
    for (const Entry& entry : list)
        if (pred(entry.second)) out.push_back(entry.first);
    return out;
}

bool is_completed(const auto& record) {
    return record.sync_record.action == SyncAction::Complete;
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

OutgoingList outgoing_to_resume(const OutgoingList& list) {
    return copies_of(list, ready_to_resume<OutgoingFile>);
}

IncomingList incoming_to_resume(const IncomingList& list) {
    return copies_of(list, ready_to_resume<IncomingFile>);
}

std::vector<RecordId> completed_outgoing(const OutgoingList& list) {
    return ids_of(list, [](const OutgoingFile& r) { return is_completed(r); });
}

std::vector<RecordId> completed_incoming(const IncomingList& list) {
    return ids_of(list, [](const IncomingFile& r) { return is_completed(r); });
}

TextList texts_to_deliver(const TextList& list) {
    return copies_of(list, [](const TextMessage& t) {
        return t.direction == Direction::Outgoing &&
               t.delivery_status == DeliveryStatus::NotDelivered;
    });
}

TextList texts_to_copy(const TextList& list) {
    return copies_of(
        list, [](const TextMessage& t) { return t.direction == Direction::Incoming && !t.copied; });
}

std::vector<RecordId> finished_texts(const TextList& list) {
    return ids_of(list, [](const TextMessage& t) {
        return t.copied || (t.direction == Direction::Outgoing &&
                            t.delivery_status == DeliveryStatus::Delivered);
    });
}

}  // namespace tavirin::process
