// The texts received from peers, remembered beyond their records: a text sent again after its
// record went is answered, not stored again; the memory's bound pushes out the oldest entry of the
// address that holds the most.
#include "core/received_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backend/core/storage_fixture.hpp"
#include "core/time.hpp"

namespace tavirin::testing_storage {
namespace {

const asio::ip::address sender = asio::ip::make_address("10.0.0.7");

TextMessage from_peer(DeviceId peer, std::int64_t millis, std::string text) {
    return TextMessage{.peer = peer,
                       .ts = millis_to_utc(millis).value(),
                       .direction = Direction::Incoming,
                       .text = std::move(text),
                       .delivery_status = DeliveryStatus::Delivered};
}

std::size_t held(Storage& storage) {
    return storage.subscribe_texts().get().size();
}

// The first copy went to the clipboard and was removed; the sender, without an answer, sends
// it again. Only the same peer, time and text is that text: whatever differs is a new one.
TEST_F(StorageTest, ATextSentAgainAfterItsRecordWentIsNotStoredAgain) {
    const std::string long_text(1 << 20, 'l');
    const TextMessage first = from_peer(7, 1'700'000'000'000, long_text);
    ASSERT_EQ(storage.receive_incoming_text(first, sender), TextArrival::Stored);
    const RecordId id = storage.subscribe_texts().get().front().first;
    storage.remove_text(id);
    ASSERT_EQ(held(storage), 0u);

    std::string same_length = long_text;
    same_length.back() = 'L';
    struct Case {
        const char* what;
        TextMessage text;
        asio::ip::address from;
        TextArrival arrival;
    };
    const Case cases[] = {
        {"sent again", first, sender, TextArrival::SentAgain},
        {"sent again from another address", first, asio::ip::make_address("10.0.0.8"),
         TextArrival::SentAgain},
        {"another text of that length at that time", from_peer(7, 1'700'000'000'000, same_length),
         sender, TextArrival::Stored},
        {"a longer text at that time", from_peer(7, 1'700'000'000'000, long_text + "!"), sender,
         TextArrival::Stored},
        {"the same text a millisecond later", from_peer(7, 1'700'000'000'001, long_text), sender,
         TextArrival::Stored},
        {"the same text from another peer", from_peer(8, 1'700'000'000'000, long_text), sender,
         TextArrival::Stored},
        {"another text, sent again", from_peer(8, 1'700'000'000'000, long_text), sender,
         TextArrival::SentAgain},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(storage.receive_incoming_text(c.text, c.from), c.arrival) << c.what;
        if (c.arrival == TextArrival::Stored) ++expected;
        EXPECT_EQ(held(storage), expected) << c.what;
    }
}

// Texts an earlier run saved are known from the start; the user's own are no texts received.
TEST_F(StorageTest, RestoredTextsFromPeersAreKnownAsReceived) {
    TextMessage own = from_peer(7, 1'000, "mine");
    own.direction = Direction::Outgoing;
    storage.restore_texts({{1, from_peer(7, 1'000, "theirs")}, {2, own}});
    storage.remove_text(1);
    EXPECT_EQ(storage.receive_incoming_text(from_peer(7, 1'000, "theirs"), sender),
              TextArrival::SentAgain);
    EXPECT_EQ(storage.receive_incoming_text(from_peer(7, 1'000, "mine"), sender),
              TextArrival::Stored);
}

// A bound of four: an address that keeps sending pushes out its own oldest entries, while an
// address that holds fewer keeps its own.
TEST(ReceivedTextsBound, PushesOutTheOldestOfTheAddressHoldingTheMost) {
    storage::ReceivedTexts memory(4);
    const auto honest = asio::ip::make_address("10.0.0.1");
    const auto flooder = asio::ip::make_address("10.0.0.2");
    auto text = [](DeviceId peer, std::int64_t n) {
        return storage::received_text_of(from_peer(peer, n, "t" + std::to_string(n)));
    };
    memory.add(text(1, 1), honest);
    memory.add(text(2, 2), flooder);
    memory.add(text(1, 3), honest);
    memory.add(text(2, 4), flooder);
    memory.add(text(1, 3), honest);  // known already: no new entry
    EXPECT_EQ(memory.size(), 4u);

    // Both hold two: the one whose oldest is older gives it up.
    memory.add(text(2, 5), flooder);
    EXPECT_FALSE(memory.contains(text(1, 1)));
    // Now the flooder holds the most, and loses its oldest each time.
    for (std::int64_t n = 6; n < 10; ++n) memory.add(text(2, n), flooder);
    EXPECT_EQ(memory.size(), 4u);
    EXPECT_TRUE(memory.contains(text(1, 3)));
    for (std::int64_t n = 2; n <= 6; ++n) EXPECT_FALSE(memory.contains(text(2, n))) << n;
    for (std::int64_t n = 7; n <= 9; ++n) EXPECT_TRUE(memory.contains(text(2, n))) << n;
}

// One address alone: the oldest goes first, whatever was looked up meanwhile.
TEST(ReceivedTextsBound, OneAddressLosesItsOldestFirst) {
    storage::ReceivedTexts memory(3);
    auto text = [](std::int64_t n) {
        return storage::received_text_of(from_peer(7, n, "same words"));
    };
    for (std::int64_t n = 1; n <= 5; ++n) {
        memory.add(text(n), sender);
        EXPECT_TRUE(memory.contains(text(1)) == (n <= 3)) << n;
    }
    EXPECT_FALSE(memory.contains(text(2)));
    for (std::int64_t n = 3; n <= 5; ++n) EXPECT_TRUE(memory.contains(text(n))) << n;
}

// Many texts from addresses that send at different rates, some sent again, against the rule
// written out plainly: after each text the memory holds just the texts the rule keeps. Small
// enough that its tables fill, wrap around and give up places all the time.
TEST(ReceivedTextsBound, KeepsWhatTheRuleKeepsOverManyTexts) {
    constexpr std::size_t bound = 48;
    const asio::ip::address addresses[] = {
        asio::ip::make_address("10.0.0.1"),        asio::ip::make_address("10.0.0.2"),
        asio::ip::make_address("fe80::2"),         asio::ip::make_address("fd00::1"),
        asio::ip::make_address("::ffff:10.0.0.1"), asio::ip::address()};
    struct Kept {
        storage::ReceivedText text;
        std::size_t from = 0;
        std::uint64_t order = 0;
    };
    std::vector<Kept> kept;
    std::uint64_t order = 0;
    std::vector<storage::ReceivedText> seen;
    storage::ReceivedTexts memory(bound);
    std::mt19937 random(91);
    for (std::int64_t step = 0; step < 4000; ++step) {
        // Address k sends about twice as often as address k + 1.
        std::size_t from = 0;
        while (from + 1 < std::size(addresses) && random() % 2 == 0) ++from;
        const bool again = !seen.empty() && random() % 4 == 0;
        const storage::ReceivedText text =
            again ? seen[random() % seen.size()]
                  : storage::received_text_of(from_peer(1 + step % 3, step, "t"));
        if (!again) seen.push_back(text);
        memory.add(text, addresses[from]);

        auto same = [&](const Kept& k) { return k.text == text; };
        if (std::none_of(kept.begin(), kept.end(), same)) {
            if (kept.size() == bound) {
                std::size_t held[std::size(addresses)] = {};
                for (const Kept& k : kept) ++held[k.from];
                // kept is oldest first: the first entry of the address holding the most goes.
                const auto gone =
                    std::min_element(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
                        if (held[a.from] != held[b.from]) return held[a.from] > held[b.from];
                        return a.order < b.order;
                    });
                kept.erase(gone);
            }
            kept.push_back({text, from, order++});
        }
        ASSERT_EQ(memory.size(), kept.size()) << step;
        if (step % 97 == 0 || step > 3900) {
            for (const auto& t : seen) {
                const bool held = std::any_of(kept.begin(), kept.end(),
                                              [&](const Kept& k) { return k.text == t; });
                ASSERT_EQ(memory.contains(t), held) << step;
            }
        }
    }
}

}  // namespace
}  // namespace tavirin::testing_storage
