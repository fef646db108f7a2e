/*
 * Remembers a bounded number of received texts as fixed-size entries and tells whether a given one
 * is among them. `add` hashes the text, takes the next entry number or, at the bound, the one that
 * `forget_oldest_of_largest_holder` frees, then chains the entry to its address and re-ranks that
 * address. Two hash tables and a heap refer to entries and holders by number alone and share them
 * as state. Hashes are recomputed from entries and holders, so these must stay intact for as long
 * as a table names them.
 */
#include "core/received_texts.hpp"

#include <absl/numeric/int128.h>
#include <xxhash.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>

namespace tavirin::storage {
namespace {

// Ends the list of unused holders and marks an entry with no newer one. No real number reaches it,
// as `largest_bound` stops at 2^31.
constexpr std::uint32_t none = 0xFFFF'FFFF;
// Blocks of 4,096 entries (256 KiB): at least the mmap threshold the program fixes, so that each
// block is a mapping of its own, and few for the whole bound (32).
constexpr unsigned largest_block_shift = 12;
// A power of two, which doubling preserves: the lookups mask a hash with size - 1.
constexpr std::size_t smallest_table = 16;
// Room made at the start for the addresses of a few hosts: the memory makes no small allocation
// on the handlers' threads until more send texts.
constexpr std::size_t few_addresses = 8;
// Entry numbers and the tables' values (numbers plus one) fit in 32 bits.
constexpr std::size_t largest_bound = std::size_t{1} << 31;

std::uint64_t fresh_seed() {
    std::random_device random;
    return (std::uint64_t{random()} << 32) ^ random();
}

using Index = std::vector<std::uint32_t>;

// Neither grows the table nor looks for duplicates: callers run `make_room` first, since the
// search ends only at an empty place. In a table of 16, hash 35 starts at place 3, and a search
// past 15 goes on at 0.
void put(Index& table, std::uint64_t hash, std::uint32_t n) {
    const std::size_t mask = table.size() - 1;
    std::size_t place = hash & mask;
    while (table[place] != 0) place = (place + 1) & mask;
    table[place] = n + 1;
}

// Empties a place. The numbers after it in its run move back when their own place allows, so
// that no lookup stops at the gap short of them.
template <class HashOf>
void erase_at(Index& table, std::size_t place, const HashOf& hash_of) {
    const std::size_t mask = table.size() - 1;
    for (std::size_t next = (place + 1) & mask; table[next] != 0; next = (next + 1) & mask) {
        // Distances are taken round the table's end. With 16 places, the gap at 14 and a number at
        // 1: home 15 gives 2 against 3, so it stays; home 13 gives 4 against 3, so it moves to 14
        // and the gap is now at 1.
        const std::size_t home = hash_of(table[next] - 1) & mask;
        // It may move back unless its own place lies after the gap, up to where it is.
        if (((next - home) & mask) >= ((next - place) & mask)) {
            table[place] = table[next];
            place = next;
        }
    }
    table[place] = 0;
}

// Makes room for `count` numbers, the table at most half full.
template <class HashOf>
void make_room(Index& table, std::size_t count, const HashOf& hash_of) {
    // The count includes the number about to be put. A table of 16 serves 8; the ninth makes it
    // 32. One doubling is enough because counts rise by one at a time.
    if (2 * count <= table.size()) return;
    Index larger(std::max(smallest_table, 2 * table.size()), 0);
    // A larger mask changes the home places, so the numbers are put anew instead of copied.
    for (const std::uint32_t value : table) {
        if (value != 0) put(larger, hash_of(value - 1), value - 1);
    }
    table.swap(larger);
}

}  // namespace

// Direction, `copied` and delivery status stay out, so a change to them does not make it another
// text.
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

// A bound of 0 becomes 1, so there is an entry to give up whenever the memory is full.
ReceivedTexts::ReceivedTexts(std::size_t bound)
    : bound_(std::clamp<std::size_t>(bound, 1, largest_bound)),
      seed_(fresh_seed()),
      unused_holder_(none) {
    static_assert(sizeof(Entry) == 64);
    block_shift_ = 0;
    // Finds the smallest block that covers the bound, up to the largest: a bound of 100 gives one
    // block of 128, and 131,072 gives 32 blocks of 4,096.
    while (block_shift_ < largest_block_shift && (std::size_t{1} << block_shift_) < bound_) {
        ++block_shift_;
    }
    block_mask_ = (std::uint32_t{1} << block_shift_) - 1;
    blocks_.reserve((bound_ + block_mask_) >> block_shift_);
    holders_.reserve(few_addresses);
    ranking_.reserve(few_addresses);
    // `texts_` stays empty until the first `add`, which is why lookups in it test for that first.
    addresses_.assign(2 * few_addresses, 0);
}

// The fields are copied into an array of 64-bit values so that no padding bytes of the struct
// enter the hash.
std::uint64_t ReceivedTexts::hash_of(const ReceivedText& text) const {
    const std::uint64_t fields[] = {
        text.peer_high, text.peer_low,    static_cast<std::uint64_t>(text.seconds),
        text.size,      text.digest_high, text.digest_low,
        text.nanos};
    return XXH3_64bits_withSeed(fields, sizeof fields, seed_);
}

std::uint64_t ReceivedTexts::hash_of(const asio::ip::address& from) const {
    if (from.is_v4()) {
        const auto bytes = from.to_v4().to_bytes();
        return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed_);
    }
    // The bytes leave out the scope id, so it goes into the seed: one link-local address on two
    // interfaces counts as two addresses.
    const auto v6 = from.to_v6();
    const auto bytes = v6.to_bytes();
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed_ ^ v6.scope_id());
}

namespace {

ReceivedText text_in(const auto& entry) {
    return ReceivedText{
        .peer_high = entry.peer_high,
        .peer_low = entry.peer_low,
        .seconds = entry.seconds,
        .size = entry.size,
        .digest_high = entry.digest_high,
        .digest_low = entry.digest_low,
        .nanos = entry.nanos,
    };
}

}  // namespace

// The table must not be empty, or the mask would wrap to all ones. Being at most half full, it has
// an empty place to end the loop. Equal hashes are not enough: the whole text record is compared.
std::size_t ReceivedTexts::place_of(const ReceivedText& text, std::uint64_t hash) const {
    const std::size_t mask = texts_.size() - 1;
    for (std::size_t place = hash & mask;; place = (place + 1) & mask) {
        const std::uint32_t value = texts_[place];
        if (value == 0 || text_in(entry(value - 1)) == text) return place;
    }
}

bool ReceivedTexts::contains(const ReceivedText& text) const {
    return !texts_.empty() && texts_[place_of(text, hash_of(text))] != 0;
}

void ReceivedTexts::add(const ReceivedText& text, const asio::ip::address& from) {
    const std::uint64_t hash = hash_of(text);
    // Nothing changes even when the text now comes from another address: the entry stays with the
    // first one.
    if (!texts_.empty() && texts_[place_of(text, hash)] != 0) return;
    std::uint32_t n;
    if (size_ >= bound_) {
        n = forget_oldest_of_largest_holder();
    } else {
        n = static_cast<std::uint32_t>(size_++);
        // Numbers are given out in order, so a new block is due just when its number equals the
        // count of blocks: entry 4,096 is the first of block 1.
        if ((n >> block_shift_) == blocks_.size()) {
            blocks_.push_back(
                std::make_unique_for_overwrite<Entry[]>(block_mask_ + std::size_t{1}));
        }
    }
    entry(n) = Entry{
        .peer_high = text.peer_high,
        .peer_low = text.peer_low,
        .seconds = text.seconds,
        .size = text.size,
        .digest_high = text.digest_high,
        .digest_low = text.digest_low,
        .nanos = text.nanos,
        .newer = none,
        .order = next_order_++,
    };
    // Growing moves places but not hashes, so the hash from above still serves, while a place
    // found earlier would not.
    make_room(texts_, size_, [this](std::uint32_t k) { return hash_of(text_in(entry(k))); });
    put(texts_, hash, n);

    // This follows the eviction, which may have retired this very address's holder. The reference
    // is taken only afterwards, because `holder_of` may reallocate `holders_`.
    const std::uint32_t h = holder_of(from);
    Holder& holder = holders_[h];
    if (holder.count == 0) {
        holder.oldest = n;
        holder.rank = static_cast<std::uint32_t>(ranking_.size());
        ranking_.push_back(h);
    } else {
        entry(holder.newest).newer = n;
    }
    holder.newest = n;
    ++holder.count;
    // One more entry with the same oldest can only raise a holder, and a new one starts at the
    // bottom, so no move down is needed.
    rank_up(holder.rank);
}

std::uint32_t ReceivedTexts::holder_of(const asio::ip::address& from) {
    const std::uint64_t hash = hash_of(from);
    if (!addresses_.empty()) {
        const std::size_t mask = addresses_.size() - 1;
        for (std::size_t place = hash & mask; addresses_[place] != 0; place = (place + 1) & mask) {
            if (holders_[addresses_[place] - 1].from == from) return addresses_[place] - 1;
        }
    }
    std::uint32_t h;
    if (unused_holder_ != none) {
        h = unused_holder_;
        // The link sits in `oldest`, so it is read before the holder is overwritten.
        unused_holder_ = holders_[h].oldest;
        holders_[h] = Holder{.from = from};
    } else {
        h = static_cast<std::uint32_t>(holders_.size());
        holders_.push_back(Holder{.from = from});
    }
    // The holders with entries are those ranked; this one is about to be.
    make_room(addresses_, ranking_.size() + 1,
              [this](std::uint32_t k) { return hash_of(holders_[k].from); });
    put(addresses_, hash, h);
    return h;
}

std::uint32_t ReceivedTexts::forget_oldest_of_largest_holder() {
    const std::uint32_t h = ranking_.front();
    Holder& holder = holders_[h];
    const std::uint32_t gone = holder.oldest;
    const ReceivedText text = text_in(entry(gone));
    // Must come before `add` reuses the entry: the search compares its old contents.
    erase_at(texts_, place_of(text, hash_of(text)),
             [this](std::uint32_t k) { return hash_of(text_in(entry(k))); });
    if (--holder.count > 0) {
        // It holds fewer now, and its oldest is newer: it goes down the ranking.
        holder.oldest = entry(gone).newer;
        rank_down(holder.rank);
        return gone;
    }
    // The top holder is now empty. The last one takes its place and sinks; if it was the only one,
    // the heap is left empty.
    const std::uint32_t last = ranking_.back();
    ranking_.pop_back();
    if (!ranking_.empty()) {
        ranking_.front() = last;
        holders_[last].rank = 0;
        rank_down(0);
    }
    const std::uint64_t hash = hash_of(holder.from);
    const std::size_t mask = addresses_.size() - 1;
    std::size_t place = hash & mask;
    while (addresses_[place] != h + 1) place = (place + 1) & mask;
    erase_at(addresses_, place, [this](std::uint32_t k) { return hash_of(holders_[k].from); });
    // Holders are kept for reuse and not erased, so the numbers of the others stay valid.
    holder.oldest = unused_holder_;
    unused_holder_ = h;
    return gone;
}

bool ReceivedTexts::ranks_before(std::uint32_t a, std::uint32_t b) const {
    const Holder& x = holders_[a];
    const Holder& y = holders_[b];
    if (x.count != y.count) return x.count > y.count;
    // Orders are unique, so there are no ties. Both holders must have entries, since `oldest` is
    // otherwise a link to a holder.
    return entry(x.oldest).order < entry(y.oldest).order;
}

// Keeps each `rank` in step with the heap, so that a holder's place is known without a search.
void ReceivedTexts::swap_ranks(std::uint32_t a, std::uint32_t b) {
    std::swap(ranking_[a], ranking_[b]);
    holders_[ranking_[a]].rank = a;
    holders_[ranking_[b]].rank = b;
}

void ReceivedTexts::rank_up(std::uint32_t place) {
    while (place > 0) {
        const std::uint32_t parent = (place - 1) / 2;
        if (!ranks_before(ranking_[place], ranking_[parent])) return;
        swap_ranks(place, parent);
        place = parent;
    }
}

void ReceivedTexts::rank_down(std::uint32_t place) {
    const std::size_t count = ranking_.size();
    for (;;) {
        std::size_t first = place;
        // Place 1 has children 3 and 4. Taking whichever ranks first keeps the order towards the
        // other child too.
        for (const std::size_t child : {2 * std::size_t{place} + 1, 2 * std::size_t{place} + 2}) {
            if (child < count && ranks_before(ranking_[child], ranking_[first])) first = child;
        }
        if (first == place) return;
        swap_ranks(place, static_cast<std::uint32_t>(first));
        place = static_cast<std::uint32_t>(first);
    }
}

}  // namespace tavirin::storage
