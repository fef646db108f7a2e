/*
 * Exercises the settings kept by the storage: device name, interfaces, downloads folder, last run
 * version, flags and the count of running API transfers. The tests write through a setter, then
 * compare two views that may differ: the stored value from the getter and the value a subscriber's
 * channel holds. took_change() reports a publication and uses it up, so the order of subscribing,
 * writing and asking matters. The last test races setters on several threads and compares both
 * views after joining them.
 */
#include <thread>
#include <vector>

#include "backend/core/storage_fixture.hpp"
#include "core/device_name.hpp"

namespace tavirin::testing_storage {
namespace {

// Everything but the default flag is fixed, so two calls with the same argument give equal records
// and a differing flag is the sole difference.
NetworkInterface wifi(std::optional<bool> is_default) {
    return NetworkInterface{"wlan0", NetworkInterfaceType::Wifi,
                            Ipv4Inet{asio::ip::make_address_v4("192.0.2.7"), 24}, is_default};
}

TEST_F(StorageTest, StartsWithThePlaceholderInterfaceAndDefaults) {
    EXPECT_EQ(storage.current_interface(), default_loopback_interface());
    EXPECT_EQ(storage.interfaces(), NetworkInterfaces{default_loopback_interface()});
    EXPECT_EQ(storage.name(), "");
    EXPECT_TRUE(storage.confirm_incoming_file_removal());
    EXPECT_TRUE(storage.subscribe_prevent_screen_lock().get());
    EXPECT_FALSE(storage.subscribe_settings_loaded().get());
    // Until an id is set the result holds an error rather than an id such as 0, so check ok()
    // before value().
    EXPECT_FALSE(storage.own_id().ok());
    storage.set_own_id(5);
    EXPECT_EQ(storage.own_id().value(), 5u);
}

TEST_F(StorageTest, CurrentInterfaceWakesOnlyOnARealChange) {
    storage.set_current_interface(wifi(std::nullopt));
    // Subscribed after the first write, so that write counts as already seen; subscribing earlier
    // would make the check for no change below fail.
    auto rx = storage.subscribe_current_interface();

    storage.set_current_interface(wifi(std::nullopt));
    EXPECT_FALSE(took_change(rx)) << "an equal record wakes nobody";

    storage.set_current_interface(wifi(false));
    EXPECT_TRUE(took_change(rx)) << "absent and no differ";
    EXPECT_EQ(rx.get(), wifi(false));

    NetworkInterface wider = wifi(false);
    // Same address, prefix cut from 24 to 16: the comparison must cover the prefix length too.
    wider.inet.prefix_len = 16;
    storage.set_current_interface(wider);
    EXPECT_TRUE(took_change(rx));
    EXPECT_EQ(storage.current_interface(), wider);
}

TEST_F(StorageTest, ReplacingPublishesEvenWithoutChange) {
    auto name = storage.subscribe_name();
    storage.set_name("desk");
    storage.set_name("desk");
    EXPECT_TRUE(took_change(name));
    EXPECT_EQ(name.get(), "desk");
    EXPECT_EQ(storage.name(), "desk");

    auto list = storage.subscribe_interfaces();
    storage.set_interfaces({wifi(true)});
    EXPECT_TRUE(took_change(list));
    EXPECT_EQ(storage.interfaces(), NetworkInterfaces{wifi(true)});
}

// The name saved by an earlier run may be longer than the limit: it is cut when it comes in, so
// that the greetings it goes into stay small.
TEST_F(StorageTest, OwnNameIsCutToTheLimit) {
    auto name = storage.subscribe_name();
    storage.set_name(std::string(1 << 20, 'm'));
    EXPECT_EQ(storage.name(), std::string(max_device_name_len, 'm'));
    // The channel must carry the cut name as well, not the 1,048,576 bytes passed in.
    EXPECT_EQ(name.get(), storage.name());
}

TEST_F(StorageTest, NameIsAskedIsSentOnlyWhenSubscribed) {
    EXPECT_FALSE(storage.set_name_is_asked(true)) << "the previous flag of a fresh store";
    auto late = storage.subscribe_name_is_asked();
    EXPECT_FALSE(late.get()) << "with no subscriber only the stored flag changed";

    // Returns true because the first call stored it, though the channel still said false. Now that
    // a subscriber exists, writing the same true again brings the channel up to date.
    EXPECT_TRUE(storage.set_name_is_asked(true));
    EXPECT_TRUE(took_change(late));
    EXPECT_TRUE(late.get());
}

TEST_F(StorageTest, ReplaceLastRunVersionIsSentOnlyWhenSubscribed) {
    const Version v153 = parse_version("1.5.3").value();
    const Version v154 = parse_version("1.5.4").value();
    // This plain setter reaches the channel without a subscriber, which is why the late receiver
    // below reads 1.5.3; the replace call does not.
    storage.set_last_run_version(v153);

    EXPECT_EQ(storage.replace_last_run_version(v154), v153);
    auto rx = storage.subscribe_last_run_version();
    EXPECT_EQ(rx.get(), v153) << "with no subscriber the channel kept its old value";

    // Getting 1.5.4 back proves the earlier replacement was stored even though the channel never
    // showed it.
    EXPECT_EQ(storage.replace_last_run_version(std::nullopt), v154);
    EXPECT_TRUE(took_change(rx));
    EXPECT_EQ(rx.get(), std::nullopt);
}

TEST_F(StorageTest, DownloadsDirFallsBackToThePlatformDefault) {
    const Uri fallback = os->default_downloads_dir();
    EXPECT_EQ(storage.downloads_dir(), fallback);
    auto rx = storage.subscribe_downloads_dir();
    EXPECT_EQ(rx.get(), std::nullopt) << "the default is handed out, not stored";

    storage.set_downloads_dir(Uri::from_path("/chosen"));
    EXPECT_EQ(storage.downloads_dir(), Uri::from_path("/chosen"));
    storage.set_downloads_dir(Uri{});
    EXPECT_EQ(storage.downloads_dir(), Uri{}) << "an empty Uri is not an absent one";
    storage.set_downloads_dir(std::nullopt);
    EXPECT_EQ(storage.downloads_dir(), fallback);
    EXPECT_TRUE(took_change(rx));
}

TEST_F(StorageTest, ConfirmRemovalIsStoredAndPublished) {
    auto rx = storage.subscribe_confirm_incoming_file_removal();
    storage.set_confirm_incoming_file_removal(false);
    EXPECT_FALSE(storage.confirm_incoming_file_removal());
    EXPECT_TRUE(took_change(rx));
    EXPECT_FALSE(rx.get());
}

TEST_F(StorageTest, ApiTransferActiveFollowsTheGuards) {
    auto active = storage.subscribe_api_transfer_active();
    // Held in an optional so that reset() can destroy the guard, which ends its transfer without a
    // release() call.
    std::optional<ApiTransferGuard> first = storage.begin_api_transfer();
    ApiTransferGuard second = storage.begin_api_transfer();
    EXPECT_TRUE(active.get());

    first.reset();
    EXPECT_TRUE(took_change(active));
    EXPECT_TRUE(active.get()) << "one transfer still runs";

    ApiTransferGuard moved = std::move(second);
    second.release();
    EXPECT_TRUE(active.get()) << "a moved-from guard ends nothing";
    moved.release();
    // The second release must do nothing. Were the count to go from 0 to -1, the next transfer
    // would only bring it to 0 and the flag would stay false.
    moved.release();
    EXPECT_FALSE(active.get());

    ApiTransferGuard next = storage.begin_api_transfer();
    EXPECT_TRUE(active.get()) << "the count never went below zero";
    // The right side runs first, so the count goes from 1 to 2, then back to 1 as the old transfer
    // ends. If assigning did not end it, the release below would leave the flag true.
    next = storage.begin_api_transfer();
    EXPECT_TRUE(active.get()) << "assigning ends the old transfer, the new one runs";
    next.release();
    EXPECT_FALSE(active.get());
}

// Racing setters: whatever order they run in, the channel ends on the stored value.
TEST_F(StorageTest, ChannelsEndOnTheValueStoredLast) {
    auto name = storage.subscribe_name();
    auto confirm = storage.subscribe_confirm_incoming_file_removal();
    auto active = storage.subscribe_api_transfer_active();
    // Keeps the count at 1 or more throughout the race, so the final flag is known whichever
    // thread finishes last.
    ApiTransferGuard held = storage.begin_api_transfer();

    std::vector<std::thread> setters;
    for (int t = 0; t < 6; ++t) {
        setters.emplace_back([this, t] {
            for (int i = 0; i < 300; ++i) {
                storage.set_name(std::to_string(t) + "-" + std::to_string(i));
                // Neighbouring threads write opposite values in the same round, so a stale
                // publication arriving last can show up as a mismatch.
                storage.set_confirm_incoming_file_removal((t + i) % 2 == 0);
                ApiTransferGuard churn = storage.begin_api_transfer();
            }
        });
    }
    // Joining first makes both views final; which thread wrote last is unknown, so the checks
    // compare the views with each other and not with a fixed value.
    for (auto& setter : setters) setter.join();

    EXPECT_EQ(name.get(), storage.name());
    EXPECT_EQ(confirm.get(), storage.confirm_incoming_file_removal());
    EXPECT_TRUE(active.get()) << "one transfer is still held";
    held.release();
    EXPECT_FALSE(active.get());
}

}  // namespace
}  // namespace tavirin::testing_storage
