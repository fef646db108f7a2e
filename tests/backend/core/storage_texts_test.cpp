#include "backend/core/storage_fixture.hpp"

namespace tavirin::testing_storage {
namespace {

TEST_F(StorageTest, TextIdsFollowTheLargest) {
    for (RecordId expected : {1u, 2u, 3u}) {
        EXPECT_EQ(storage.add_text(text_message(7, "t")), expected);
    }
    storage.remove_text(3);
    EXPECT_EQ(storage.add_text(text_message(7, "t")), 3u);
    storage.remove_text(1);
    EXPECT_EQ(storage.add_text(text_message(7, "t")), 4u);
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

}  // namespace
}  // namespace tavirin::testing_storage
