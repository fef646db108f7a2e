/*
 * Selects records from the stored lists by their state. Two helpers walk a list with a predicate
 * and keep its order, one returning copies of whole entries, the other only ids. An empty list, or
 * one without a match, gives an empty result.
 */
#include "process/record_filters.hpp"

#include "core/for_now.hpp"

namespace tavirin::process {
namespace {

// The predicate sees the record without its id; the copies stay valid when the source list
// changes.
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

// One template serves both file kinds, since each has a sync_record with an action.
bool is_completed(const auto& record) {
    return record.sync_record.action == SyncAction::Complete;
}

}  // namespace

OutgoingList outgoing_to_resume(const OutgoingList& list) {
    return copies_of(list, [](const OutgoingFile& r) { return for_now::goes_on_by_itself(r); });
}

IncomingList incoming_to_resume(const IncomingList& list) {
    return copies_of(list, [](const IncomingFile& r) { return for_now::goes_on_by_itself(r); });
}

std::vector<RecordId> completed_outgoing(const OutgoingList& list) {
    return ids_of(list, [](const OutgoingFile& r) { return is_completed(r); });
}

std::vector<RecordId> completed_incoming(const IncomingList& list) {
    return ids_of(list, [](const IncomingFile& r) { return is_completed(r); });
}

// An incoming text is left out whatever its delivery status.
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

// A copied text counts in either direction. Otherwise only a delivered outgoing one does: an
// incoming text not yet copied stays out even if its status is Delivered.
std::vector<RecordId> finished_texts(const TextList& list) {
    return ids_of(list, [](const TextMessage& t) {
        return t.copied || (t.direction == Direction::Outgoing &&
                            t.delivery_status == DeliveryStatus::Delivered);
    });
}

}  // namespace tavirin::process
