#pragma once
// ReceivedTexts: the texts this device received from peers, remembered beyond their records. A
// sender sends a text again while it has no answer for it (after 30 s without one, and after
// each reconnect), and the first copy may be gone by then: it went to the clipboard and was
// removed 7 s later. A text found here is answered as received and neither stored, shown nor
// copied again.
//
// A text is known by its sender, its time stamp, its length and a 128-bit digest of its bytes:
// a fixed few bytes however long the text is, looked up in constant time. Past the bound one
// entry makes room by the rule of the other bounds (largest_holder.hpp): the oldest of the
// address that holds the most, so that a host sending texts as fast as it can pushes out only its
// own, whatever their number. Memory only: a resend that comes after a restart finds the text
// only while its record is still held (the records loaded at the start are remembered).
//
// The entries outlive the texts they stand for, which the handlers allocate and free all around
// them: each entry allocated on its own would pin the pages those texts leave, and the process
// could not give them back once the texts are removed. So the entries live in large blocks of
// their own, one after another, and the indexes are tables of entry numbers: a few allocations
// for the whole bound, each page taken by the memory alone. An entry never leaves but to make
// room for the next, which takes its place.
//
// Not thread-safe: Storage touches it only under the texts' lock.

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/records.hpp"

namespace tavirin::storage {

// A sender resends only its unanswered texts, one request at a time, and the memory holds over
// three times what one address's share of texts holds (38,760).
inline constexpr std::size_t received_texts_bound = 131'072;
// What the memory takes for each entry at its bound, 9 MiB in all: 64 bytes for the entry and 8
// for its place in the index, which is kept at most half full so that a lookup looks at two or
// three places on average.
inline constexpr std::size_t received_text_bytes = 72;
// At most, when each entry came from an address of its own (16 MiB in all): each address adds
// what the memory knows of it (44 bytes), its place in the ranking (4) and in the index of
// addresses (8).
inline constexpr std::size_t received_text_bytes_at_most = 128;

// What the memory keeps of a text: no byte of the text itself.
struct ReceivedText {
    std::uint64_t peer_high = 0;
    std::uint64_t peer_low = 0;
    std::int64_t seconds = 0;
    std::uint64_t size = 0;
    std::uint64_t digest_high = 0;
    std::uint64_t digest_low = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const ReceivedText&, const ReceivedText&) = default;
};

// Reads every byte of the text: take it before any lock.
ReceivedText received_text_of(const TextMessage& text);

class ReceivedTexts {
public:
    explicit ReceivedTexts(std::size_t bound = received_texts_bound);
    ReceivedTexts(const ReceivedTexts&) = delete;
    ReceivedTexts& operator=(const ReceivedTexts&) = delete;

    bool contains(const ReceivedText& text) const;
    // Remembers a text that came from `from`; a text remembered already keeps its place.
    void add(const ReceivedText& text, const asio::ip::address& from);
    std::size_t size() const { return size_; }

private:
    // A text as remembered, with the entry that came after it from the same address and when it
    // came among all entries: 64 bytes.
    struct Entry {
        std::uint64_t peer_high;
        std::uint64_t peer_low;
        std::int64_t seconds;
        std::uint64_t size;
        std::uint64_t digest_high;
        std::uint64_t digest_low;
        std::uint32_t nanos;
        std::uint32_t newer;
        std::uint64_t order;
    };
    // An address that holds entries, its own oldest first. While it holds none, `oldest` links
    // it to the next unused holder.
    struct Holder {
        asio::ip::address from;
        std::uint32_t oldest = 0;
        std::uint32_t newest = 0;
        std::uint32_t count = 0;
        std::uint32_t rank = 0;  // its place in ranking_
    };
    // An open-addressed table (linear probing, a power of two long) of entry or holder numbers,
    // each stored plus one: 0 is an empty place.
    using Index = std::vector<std::uint32_t>;

    Entry& entry(std::uint32_t n) { return blocks_[n >> block_shift_][n & block_mask_]; }
    const Entry& entry(std::uint32_t n) const {
        return blocks_[n >> block_shift_][n & block_mask_];
    }
    std::uint64_t hash_of(const ReceivedText& text) const;
    std::uint64_t hash_of(const asio::ip::address& from) const;
    // The place in texts_ of that text, or of the empty place where it would go.
    std::size_t place_of(const ReceivedText& text, std::uint64_t hash) const;
    // The holder of that address, a new one when it holds nothing yet.
    std::uint32_t holder_of(const asio::ip::address& from);
    // Takes the oldest entry of the address that holds the most out of the indexes and answers
    // its number, for the next entry to take.
    std::uint32_t forget_oldest_of_largest_holder();
    // Whether holder `a` gives up an entry before holder `b`: it holds more, or as many with an
    // older oldest.
    bool ranks_before(std::uint32_t a, std::uint32_t b) const;
    void rank_up(std::uint32_t place);
    void rank_down(std::uint32_t place);
    void swap_ranks(std::uint32_t a, std::uint32_t b);

    std::size_t bound_;
    unsigned block_shift_;
    std::uint32_t block_mask_;
    // Keys the tables' hashes: a peer cannot choose texts that fall on one place.
    std::uint64_t seed_;
    std::uint64_t next_order_ = 0;
    std::size_t size_ = 0;
    // Entry n is entry n & block_mask_ of block n >> block_shift_; a block is made when its
    // first entry comes.
    std::vector<std::unique_ptr<Entry[]>> blocks_;
    Index texts_;
    std::vector<Holder> holders_;
    std::uint32_t unused_holder_;
    Index addresses_;
    // The holders as a binary heap: on top the one to give up an entry first.
    std::vector<std::uint32_t> ranking_;
};

}  // namespace tavirin::storage
