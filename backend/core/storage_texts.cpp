// Storage: the text messages. Every operation holds the map's lock and publishes under it.
#include <algorithm>
#include <vector>

#include "core/record_identity.hpp"
#include "core/storage.hpp"

namespace tavirin {

void Storage::restore_texts(TextList entries) {
    // Hashed before the lock: a text may be megabytes long. Their addresses are not known: they
    // count as one holder, the first to make room.
    std::vector<storage::ReceivedText> received;
    for (const auto& [id, text] : entries) {
        // Outgoing texts are left out: received_texts_ serves only to recognise a text that a peer
        // sends again.
        if (text.direction == Direction::Incoming)
            received.push_back(storage::received_text_of(text));
    }
    auto map = texts_.lock();
    // This moves the entries away, so the loop above must have read them before.
    map.put_all(std::move(entries));
    for (const auto& text : received) received_texts_.add(text, asio::ip::address());
    map.publish();
}

// Takes the text without a budget check and without an entry in received_texts_, unlike the two
// incoming paths below.
RecordId Storage::add_text(TextMessage message) {
    auto map = texts_.lock();
    const RecordId id = map.insert_new(std::move(message));
    map.publish_added(id);
    return id;
}

// Stores the text even when an equal one was received before; none means that the budget or the
// share of the sending address refused it.
std::optional<RecordId> Storage::add_incoming_text(TextMessage message,
                                                   const asio::ip::address& from) {
    message.direction = Direction::Incoming;
    // Taken while the message is still whole: insert_within below is given it by move.
    const storage::ReceivedText received = storage::received_text_of(message);
    auto map = texts_.lock();
    const auto id = map.insert_within(std::move(message), incoming_texts_budget_,
                                      {from, incoming_texts_share_});
    if (!id) return std::nullopt;
    // Noted only once the text is stored, so that a refused text sent again later is not mistaken
    // for one already here.
    received_texts_.add(received, from);
    map.publish_added(*id);
    return id;
}

TextArrival Storage::receive_incoming_text(TextMessage message, const asio::ip::address& from) {
    message.direction = Direction::Incoming;
    const storage::ReceivedText received = storage::received_text_of(message);
    // One step of the store: two copies of a text arriving at once are stored once.
    auto map = texts_.lock();
    // Asked before the budget, so a repeated text is answered SentAgain even when there is no room
    // for another.
    if (received_texts_.contains(received)) return TextArrival::SentAgain;
    const auto id = map.insert_within(std::move(message), incoming_texts_budget_,
                                      {from, incoming_texts_share_});
    if (!id) return TextArrival::Refused;
    received_texts_.add(received, from);
    map.publish_added(*id);
    return TextArrival::Stored;
}

// The smaller limit decides: with a budget of 100 and a share of 40, a text that costs 60 can
// never fit, while one that costs 40 is told that the texts are full.
TaError Storage::incoming_text_refusal(const TextMessage& message) const {
    const std::size_t room = std::min(incoming_texts_budget_, incoming_texts_share_);
    return TaError::user_friendly(storage::incoming_text_cost(message) > room ? text_never_fits_text
                                                                              : texts_full_text);
}

void Storage::remove_text(RecordId id) {
    auto map = texts_.lock();
    if (map.erase(id)) map.publish();
}

std::size_t Storage::remove_texts_if(
    const std::vector<RecordId>& ids,
    const std::function<bool(RecordId, const TextMessage&)>& still) {
    // The temporary lock lives until the end of this statement, so the checks and the removals
    // happen under one hold.
    return texts_.lock().erase_if_still(ids, still);
}

void Storage::mark_text_copied(RecordId id) {
    auto map = texts_.lock();
    if (TextMessage* text = map.find(id)) text->copied = true;
    map.publish();
}

void Storage::mark_text_delivered(RecordId id) {
    auto map = texts_.lock();
    if (TextMessage* text = map.find(id)) text->delivery_status = DeliveryStatus::Delivered;
    map.publish();
}

TextList Storage::text_by_id(RecordId id) const {
    return texts_.lock().copy_of(id);
}

// False when the id is gone or now names another text; a text already Delivered gives true and is
// published again.
bool Storage::mark_text_delivered_if_same(RecordId id, const TextMessage& expected) {
    auto map = texts_.lock();
    TextMessage* text = map.find(id);
    if (text == nullptr || !same_record(*text, expected)) return false;
    text->delivery_status = DeliveryStatus::Delivered;
    map.publish();
    return true;
}

}  // namespace tavirin
