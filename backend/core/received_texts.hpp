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
// Not thread-safe: Storage touches it only under the texts' lock.

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/records.hpp"

namespace tavirin::storage {

// 131,072 entries of about 100 bytes: a sender resends only its unanswered texts, one request at
// a time, and the memory holds over three times what one address's share of texts holds (38,760).
inline constexpr std::size_t received_texts_bound = 131'072;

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

    bool contains(const ReceivedText& text) const { return index_.contains(text); }
    // Remembers a text that came from `from`; a text remembered already keeps its place.
    void add(const ReceivedText& text, const asio::ip::address& from);
    std::size_t size() const { return index_.size(); }

private:
    struct Hash {
        std::size_t operator()(const ReceivedText& text) const noexcept {
            // The digest is already spread; the rest tells apart equal texts of other times.
            return static_cast<std::size_t>(text.digest_low ^ text.peer_low ^
                                            static_cast<std::uint64_t>(text.seconds) ^
                                            (std::uint64_t{text.nanos} << 32));
        }
    };
    struct Node;
    using Slot = std::pair<const ReceivedText, Node>;
    struct Node {
        std::uint64_t order = 0;  // when it came, among all entries
        Slot* newer = nullptr;    // the next entry of the same address
    };
    // The entries of one address, oldest first.
    struct Holder {
        Slot* oldest = nullptr;
        Slot* newest = nullptr;
        std::size_t count = 0;
    };
    // The address holding the most comes first; between equals the one whose oldest is older.
    struct Rank {
        std::size_t count = 0;
        std::uint64_t oldest = 0;
        asio::ip::address from;

        friend bool operator<(const Rank& a, const Rank& b) {
            if (a.count != b.count) return a.count > b.count;
            return a.oldest < b.oldest;
        }
    };

    static Rank rank_of(const asio::ip::address& from, const Holder& holder) {
        return Rank{holder.count, holder.oldest->second.order, from};
    }
    void forget_oldest_of_largest_holder();

    std::size_t bound_;
    std::uint64_t next_order_ = 0;
    std::unordered_map<ReceivedText, Node, Hash> index_;
    std::map<asio::ip::address, Holder> holders_;
    std::set<Rank> ranking_;
};

}  // namespace tavirin::storage
