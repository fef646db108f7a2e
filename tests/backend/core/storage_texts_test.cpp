#include <absl/strings/escaping.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "backend/core/storage_fixture.hpp"
#include "core/ta_error.hpp"
#include "core/text_budget.hpp"
#include "text_limit.hpp"

namespace tavirin::testing_storage {
namespace {

asio::ip::address host(int n) {
    return asio::ip::make_address("10.0.0." + std::to_string(n));
}

// The window acts on texts by id too: a text that went leaves its id to no other.
TEST_F(StorageTest, TextIdsOnlyGrowDuringARun) {
    for (RecordId expected : {1u, 2u, 3u}) {
        EXPECT_EQ(storage.add_text(text_message(7, "t")), expected);
    }
    storage.remove_text(3);
    EXPECT_EQ(storage.add_text(text_message(7, "t")), 4u);
    storage.remove_text(1);
    EXPECT_EQ(storage.add_text(text_message(7, "t")), 5u);
}

TEST_F(StorageTest, TextMarksPublishAlsoForAnUnknownId) {
    storage.restore_texts({{5, text_message(7, "hello")}});
    auto rx = storage.subscribe_texts();
    const TextList before = rx.get();

    storage.mark_text_copied(9);
    EXPECT_TRUE(took_change(rx));
    EXPECT_EQ(rx.get(), before);
    storage.mark_text_delivered(9);
    EXPECT_TRUE(took_change(rx));
    EXPECT_EQ(rx.get(), before);

    storage.mark_text_copied(5);
    storage.mark_text_delivered(5);
    EXPECT_TRUE(took_change(rx));
    EXPECT_TRUE(rx.get().at(0).second.copied);
    EXPECT_EQ(rx.get().at(0).second.delivery_status, DeliveryStatus::Delivered);
    storage.mark_text_copied(5);
    EXPECT_TRUE(took_change(rx)) << "a flag already set still publishes";

    storage.remove_text(9);
    EXPECT_FALSE(took_change(rx));
    storage.remove_text(5);
    EXPECT_TRUE(took_change(rx));
    EXPECT_TRUE(rx.get().empty());
}

TEST_F(StorageTest, RestoringNoTextsStillPublishes) {
    auto rx = storage.subscribe_texts();
    storage.restore_texts({});
    EXPECT_TRUE(took_change(rx));
    EXPECT_TRUE(rx.get().empty());
}

// A budget of two texts of 100 bytes from peers: what a third needs comes back only when one
// goes; loaded texts count, the user's own texts do not.
TEST(StorageTextBudget, RefusesATextFromAPeerPastTheBudgetOnly) {
    async::Signal terminate;
    constexpr std::size_t one = 100 + text_record_cost;
    Storage storage(terminate, std::make_shared<fakes::FakeOs>(),
                    StorageLimits{.incoming_texts_budget = 2 * one + one / 2});
    const std::string hundred(100, 'x');
    auto incoming = [&](DeviceId peer) { return text_message(peer, hundred); };
    auto outgoing = [&] {
        auto text = text_message(8, std::string(10'000, 'o'));
        text.direction = Direction::Outgoing;
        return text;
    };

    storage.restore_texts({{1, incoming(7)}});
    const auto second = storage.add_incoming_text(incoming(8), host(8));
    ASSERT_TRUE(second.has_value());
    (void)storage.add_text(outgoing());
    EXPECT_FALSE(storage.add_incoming_text(incoming(9), host(9))) << "the budget holds two";
    EXPECT_FALSE(storage.add_incoming_text(text_message(9, ""), host(9)))
        << "an empty text counts too";
    const auto texts = storage.subscribe_texts();
    EXPECT_EQ(texts.get().size(), 3u);

    storage.remove_text(*second);
    const auto third = storage.add_incoming_text(incoming(9), host(9));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(storage.text_by_id(*third).at(0).second.direction, Direction::Incoming);
    EXPECT_FALSE(storage.add_incoming_text(incoming(9), host(9)));
    EXPECT_EQ(
        storage.remove_texts_if({1, *third}, [](RecordId, const TextMessage&) { return true; }),
        2u);
    EXPECT_TRUE(storage.add_incoming_text(incoming(9), host(9)));
    EXPECT_TRUE(storage.add_incoming_text(incoming(9), host(9)));
}

// One host sending texts as fast as they go keeps the budget full: it holds its share only,
// and a short text from another host still arrives.
TEST(StorageTextBudget, OneHostFillingTheBudgetLeavesRoomForOthers) {
    async::Signal terminate;
    Storage storage(terminate, std::make_shared<fakes::FakeOs>());
    const std::string mib(1 << 20, 'x');
    std::size_t taken = 0;
    while (storage.add_incoming_text(text_message(7, mib), host(7))) ++taken;
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken * ((1 << 20) + 2 + text_record_cost), incoming_texts_share);
    EXPECT_TRUE(storage.add_incoming_text(text_message(8, "hi"), host(8)))
        << "peer 7 took " << taken << " texts of 1 MiB";
}

// The costliest texts that must fit into an empty store fit, as the saved file writes them:
// the longest plain text, and 3 MiB of control characters (6 bytes each there), also from four
// hosts at once.
TEST(StorageTextBudget, TheCostliestTextsThatMustFitFitAnEmptyStore) {
    struct Case {
        const char* name;
        std::size_t length;
        char each;
        int hosts;
    };
    const Case cases[] = {
        {"the longest text", max_text_bytes, 'x', 1},
        {"3 MiB of control characters", std::size_t{3} << 20, '\x01', 1},
        {"3 MiB of control characters, from four hosts", std::size_t{3} << 20, '\x1f', 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        async::Signal terminate;
        Storage storage(terminate, std::make_shared<fakes::FakeOs>());
        const TextMessage text = text_message(7, std::string(c.length, c.each));  // shared bytes
        for (int h = 1; h <= c.hosts; ++h)
            EXPECT_TRUE(storage.add_incoming_text(text, host(h))) << "from host " << h;
    }
}

// A share holds the costliest text that must fit and no more: a costlier one is refused for
// good, even by an empty store, and takes nothing of its host's share.
TEST(StorageTextBudget, ACostlierTextIsRefusedForGood) {
    async::Signal terminate;
    Storage storage(terminate, std::make_shared<fakes::FakeOs>());
    const TextMessage text = text_message(7, std::string(std::size_t{7} << 19, '\x01'));  // 3.5 MiB
    EXPECT_FALSE(storage.add_incoming_text(text, host(7)));
    EXPECT_EQ(storage.incoming_text_refusal(text), TaError::user_friendly(text_never_fits_text));
    EXPECT_TRUE(storage.add_incoming_text(text_message(7, "hi"), host(7)));
}

// The window weighs a text as its receiver does, by the same function: a text at the limit it
// lets through is taken by an empty store, and one byte more, which it refuses, is refused for
// good there too. The limit is the one the README names.
TEST(StorageTextBudget, TheWindowsWeightAndTheReceiversShareAgreeAtTheLimit) {
    ASSERT_EQ(text_weight("").most, 19'922'430u);
    auto repeated = [](std::string_view part, std::size_t times) {
        std::string text;
        text.reserve(part.size() * times);
        for (std::size_t i = 0; i < times; ++i) text += part;
        return text;
    };
    struct Case {
        const char* name;
        std::string at_limit;
    };
    const Case cases[] = {
        {"a quarter line breaks, 2 bytes each", repeated("abc\n", 3'984'486)},
        {"control characters, 6 bytes each", std::string(3'320'405, '\x01')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        async::Signal terminate;
        Storage storage(terminate, std::make_shared<fakes::FakeOs>());
        EXPECT_TRUE(text_weight(c.at_limit).fits());
        EXPECT_TRUE(storage.add_incoming_text(text_message(7, c.at_limit), host(7)));
        const TextMessage over = text_message(8, c.at_limit + "x");
        EXPECT_FALSE(text_weight(over.text.str()).fits());
        EXPECT_FALSE(storage.add_incoming_text(over, host(8)));
        EXPECT_EQ(storage.incoming_text_refusal(over),
                  TaError::user_friendly(text_never_fits_text));
    }
}

// A share of two texts of 100 bytes in a budget of four: every id of one address counts in its
// share, what a text that went held comes back, and the budget still binds them all.
TEST(StorageTextBudget, EachAddressHoldsItsShareOnly) {
    async::Signal terminate;
    constexpr std::size_t one = 100 + 2 + text_record_cost;
    Storage storage(terminate, std::make_shared<fakes::FakeOs>(),
                    StorageLimits{.incoming_texts_budget = 4 * one + one / 2,
                                  .incoming_texts_share = 2 * one + one / 2});
    const std::string hundred(100, 'x');
    auto from = [&](DeviceId peer, int address) {
        return storage.add_incoming_text(text_message(peer, hundred), host(address));
    };
    const auto first = from(7, 7);
    ASSERT_TRUE(first);
    EXPECT_TRUE(from(7, 7));
    EXPECT_FALSE(from(7, 7)) << "past its share";
    EXPECT_FALSE(from(9, 7)) << "another id of the same address";
    EXPECT_TRUE(from(8, 8));
    EXPECT_TRUE(from(10, 10));
    EXPECT_FALSE(from(11, 11)) << "past the budget";
    storage.remove_text(*first);
    EXPECT_TRUE(from(9, 7)) << "the address holds one text now";
    EXPECT_FALSE(from(11, 11));
}

// A text counts the bytes it takes in the saved file, quotes, escapes and replacement
// characters included, so that the file holding the texts stays within the budget too: with a
// budget of 1000 such bytes, `times` copies of `part` fit and one more does not.
TEST(StorageTextBudget, ATextCountsItsLengthInTheSavedFile) {
    struct Case {
        std::string part;
        int times;
    };
    const Case cases[] = {
        {"x", 998},         // as it is
        {"\xc3\xa9", 499},  // as it is
        {"\n", 499},        // \n
        {"\x01", 166},      // \u0001
        {"\xff", 332},      // U+FFFD
    };
    for (const Case& c : cases) {
        for (int times : {c.times, c.times + 1}) {
            std::string text;
            for (int i = 0; i < times; ++i) text += c.part;
            async::Signal terminate;
            Storage storage(terminate, std::make_shared<fakes::FakeOs>(),
                            StorageLimits{.incoming_texts_budget = 1000 + text_record_cost});
            EXPECT_EQ(storage.add_incoming_text(text_message(7, text), host(7)).has_value(),
                      times == c.times)
                << times << " times " << absl::CEscape(c.part);
        }
    }
}

// Each change publishes the list again, and each reader keeps copies of its records: a text's
// bytes are the same bytes in all of them.
TEST_F(StorageTest, CopiesOfTheTextListShareEachTextsBytes) {
    const auto id = storage.add_incoming_text(text_message(7, std::string(1 << 20, 't')), host(7));
    ASSERT_TRUE(id.has_value());
    auto rx = storage.subscribe_texts();
    const TextList first = rx.get();
    storage.mark_text_copied(*id);
    (void)storage.add_text(text_message(7, "later"));
    const TextList second = rx.get();
    const TextList single = storage.text_by_id(*id);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 2u);
    const auto later = std::find_if(second.begin(), second.end(),
                                    [&](const TextEntry& entry) { return entry.first == *id; });
    ASSERT_NE(later, second.end());
    EXPECT_TRUE(later->second.copied);
    EXPECT_EQ(later->second.text.str().data(), first.at(0).second.text.str().data());
    EXPECT_EQ(single.at(0).second.text.str().data(), first.at(0).second.text.str().data());
}

}  // namespace
}  // namespace tavirin::testing_storage
