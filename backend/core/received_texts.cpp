#include "core/received_texts.hpp"

#include <absl/numeric/int128.h>
#include <xxhash.h>

#include <string>

namespace tavirin::storage {

ReceivedText received_text_of(const TextMessage& text) {
    const std::string& bytes = text.text.str();
    const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
    return ReceivedText{
        .peer_high = absl::Uint128High64(text.peer),
        .peer_low = absl::Uint128Low64(text.peer),
        .seconds = text.ts.unix_seconds(),
        .size = bytes.size(),
        .digest_high = digest.high64,
        .digest_low = digest.low64,
        .nanos = text.ts.nanos(),
    };
}

ReceivedTexts::ReceivedTexts(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

void ReceivedTexts::add(const ReceivedText& text, const asio::ip::address& from) {
    if (index_.contains(text)) return;
    if (index_.size() >= bound_) forget_oldest_of_largest_holder();
    Slot& slot = *index_.try_emplace(text, Node{next_order_++, nullptr}).first;
    Holder& holder = holders_[from];
    if (holder.count == 0) {
        holder.oldest = &slot;
    } else {
        ranking_.erase(rank_of(from, holder));
        holder.newest->second.newer = &slot;
    }
    holder.newest = &slot;
    ++holder.count;
    ranking_.insert(rank_of(from, holder));
}

void ReceivedTexts::forget_oldest_of_largest_holder() {
    if (ranking_.empty()) return;
    const asio::ip::address from = ranking_.begin()->from;
    ranking_.erase(ranking_.begin());
    auto holder = holders_.find(from);
    Slot* gone = holder->second.oldest;
    holder->second.oldest = gone->second.newer;
    if (--holder->second.count == 0) {
        holders_.erase(holder);
    } else {
        ranking_.insert(rank_of(from, holder->second));
    }
    index_.erase(index_.find(gone->first));
}

}  // namespace tavirin::storage
