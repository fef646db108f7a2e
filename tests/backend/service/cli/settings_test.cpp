// The settings methods, through a real client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <system_error>

#include "cli_fixture.hpp"
#include "core/device_name.hpp"
#include "core/ta_error.hpp"
#include "core/vocabulary_conv.hpp"
#include "support/files.hpp"

namespace tavirin::service::cli {
namespace {

using testing::CliTest;
using testing::set_name;

// Drives the settings calls through a real gRPC client and checks both ends of each: the status or
// reply the client gets, and the value left in the storage that the service works on. Tests of
// refusals first store a known value, then check that it survived. The tests of loading close a
// gate with set_settings_loaded(false) and make their calls on other threads, since such a call
// blocks until the gate opens or the stop signal fires.
voc::Bool flag(bool on) {
    voc::Bool message;
    message.set_inner(on);
    return message;
}

TEST_F(CliTest, SetNameStoresTheNameAsReceived) {
    for (const std::string name : {"laptop", "", "läppäri"}) {
        ASSERT_TRUE(set_name(*stub, name).ok());
        EXPECT_EQ(storage->name(), name);
    }
}

// A name goes into every greeting and peer list: one longer than the limit is refused as a
// whole, and the stored name stays.
TEST_F(CliTest, SetNameRefusesANameOverTheLimit) {
    storage->set_name("before");
    // The limit counts bytes, not characters. The last letter takes two bytes, so this string is
    // exactly max_device_name_len bytes long but one character shorter. With an "x" added it has
    // max_device_name_len characters, and a check that counted characters would let it pass.
    const std::string at_limit = std::string(max_device_name_len - 2, 'a') + "\xC3\xA9";
    // One name is a single byte over the limit, the other is 1,048,576 bytes. Failures print the
    // size, as the second name itself would flood the output.
    for (const std::string& name : {at_limit + "x", std::string(1 << 20, 'n')}) {
        const auto status = set_name(*stub, name);
        ASSERT_FALSE(status.ok()) << name.size();
        EXPECT_EQ(error_from_status(status).kind(), TaError::Kind::UserFriendly) << name.size();
        EXPECT_EQ(storage->name(), "before");
    }
    ASSERT_TRUE(set_name(*stub, at_limit).ok());
    EXPECT_EQ(storage->name(), at_limit);
}

TEST_F(CliTest, SetNameIsAskedAnswersThePreviousFlag) {
    for (const bool expected : {false, true}) {
        // A ClientContext serves a single call, so each round makes a new one.
        grpc::ClientContext context;
        voc::Bool reply;
        // Both rounds send true. The first gets false, the value before any call, and the second
        // gets the true that the first one stored.
        ASSERT_TRUE(stub->SetNameIsAsked(&context, flag(true), &reply).ok());
        EXPECT_EQ(reply.inner(), expected);
    }
}

TEST_F(CliTest, ConcurrentSetNameIsAskedGivesFalseToExactlyOne) {
    // Reading the old flag and writing the new one has to be a single step. If they were apart,
    // two of the eight callers could both read false, and each would believe it was the first to
    // ask.
    constexpr int callers = 8;
    std::vector<std::future<bool>> answers;
    for (int i = 0; i < callers; ++i) {
        // std::launch::async gives each caller its own thread at once. The default policy may put
        // a call off until get(), and then the calls would run one after another without a race.
        answers.push_back(std::async(std::launch::async, [this] {
            grpc::ClientContext context;
            voc::Bool reply;
            EXPECT_TRUE(stub->SetNameIsAsked(&context, flag(true), &reply).ok());
            return reply.inner();
        }));
    }
    int falses = 0;
    for (auto& answer : answers) falses += answer.get() ? 0 : 1;
    EXPECT_EQ(falses, 1);
}

TEST_F(CliTest, ConfirmIncomingFileRemovalFollowsItsSetter) {
    // The second false shows that the setting can also be switched off again, not just on.
    for (const bool on : {false, true, false}) {
        grpc::ClientContext set_context;
        voc::None none;
        ASSERT_TRUE(stub->SetConfirmIncomingFileRemoval(&set_context, flag(on), &none).ok());
        grpc::ClientContext get_context;
        voc::Bool reply;
        ASSERT_TRUE(stub->ConfirmIncomingFileRemoval(&get_context, voc::None(), &reply).ok());
        EXPECT_EQ(reply.inner(), on);
    }
}

// Only a change reaches the subscribers: the state stream and the saver wake for nothing else.
TEST_F(CliTest, SetPreventScreenLockStoresAndPublishesOnlyAChange) {
    // Subscribed before the first step, so that has_changed() starts out false and reports only
    // what the steps below publish.
    auto setting = storage->subscribe_prevent_screen_lock();
    struct Step {
        bool on, published;
    };
    // The setting starts as true, so the first step changes nothing. Then false is a change, false
    // again is not, true is a change, true again is not.
    for (const Step step : {Step{true, false}, Step{false, true}, Step{false, false},
                            Step{true, true}, Step{true, false}}) {
        grpc::ClientContext context;
        voc::None none;
        ASSERT_TRUE(stub->SetPreventScreenLock(&context, flag(step.on), &none).ok());
        EXPECT_EQ(setting.has_changed(), step.published) << step.on;
        // This also marks the value as seen. Without it the third step, which changes nothing,
        // would still report the change made by the second.
        EXPECT_EQ(*setting.borrow_and_update(), step.on);
    }
}

TEST_F(CliTest, SetNetworkInterfaceConvertsOrRefuses) {
    const auto listed = [](const char* name, const char* address) {
        return NetworkInterface{name, NetworkInterfaceType::Ethernet,
                                Ipv4Inet{asio::ip::make_address_v4(address), 24}, true};
    };
    // Two entries share the name eth7 with different addresses, so an interface cannot be told by
    // its name alone.
    os->set_interfaces(NetworkInterfaces{listed("eth7", "192.0.2.7"), listed("eth7", "192.0.2.8"),
                                         listed("eth8", "192.0.2.10")});
    struct Case {
        const char* what;
        const char* name;
        const char* address;
        std::uint32_t prefix;
        int type;
        // Empty where the choice is accepted. stored_type is read only in that case, which is why
        // the refused rows leave it as {}.
        std::optional<TaError::Kind> refused;
        NetworkInterfaceType stored_type;
    };
    constexpr auto friendly = TaError::Kind::UserFriendly;
    constexpr auto invariant = TaError::Kind::Invariant;
    // The kind of error tells the two checks apart. A value that cannot be converted, such as a
    // prefix above 32, gives Invariant; a well-formed interface that does not match a listed one
    // in name, address and prefix together gives UserFriendly.
    const Case cases[] = {
        {"wifi", "eth7", "192.0.2.7", 24, 2, std::nullopt, NetworkInterfaceType::Wifi},
        {"type 9 reads as Cellular", "eth7", "192.0.2.8", 24, 9, std::nullopt,
         NetworkInterfaceType::Cellular},
        {"octet 256", "eth7", "192.0.2.256", 24, 3, invariant, {}},
        {"prefix 33", "eth7", "192.0.2.9", 33, 3, invariant, {}},
        {"no address", "eth7", "", 24, 3, invariant, {}},
        // Only what the machine lists now: a made-up interface would stop every listener.
        {"made up", "bogus0", "10.9.9.9", 24, 3, friendly, {}},
        {"listed name, other address", "eth7", "192.0.2.99", 24, 3, friendly, {}},
        {"listed address, other name", "eth9", "192.0.2.10", 24, 3, friendly, {}},
        {"listed, other prefix", "eth8", "192.0.2.10", 16, 3, friendly, {}},
    };
    const auto choose = [this](const char* name, const char* address, std::uint32_t prefix,
                               int type) {
        ::cli::SetNetworkInterfaceReq request;
        request.mutable_inner()->set_name(name);
        request.mutable_inner()->set_address(address);
        request.mutable_inner()->set_address_len(prefix);
        // The cast lets a case send any number, so that it is the service's conversion that
        // decides what 9 means.
        request.mutable_inner()->set_type(static_cast<voc::NetworkInterfaceType>(type));
        grpc::ClientContext context;
        ::cli::SetNetworkInterfaceRep reply;
        return stub->SetNetworkInterface(&context, request, &reply);
    };
    for (const auto& c : cases) {
        const NetworkInterface before = storage->current_interface();
        const auto status = choose(c.name, c.address, c.prefix, c.type);
        if (!c.refused) {
            ASSERT_TRUE(status.ok()) << c.what;
            const NetworkInterface stored = storage->current_interface();
            EXPECT_EQ(stored.name, c.name) << c.what;
            // The type is the one requested, not the one listed: eth7 is listed as Ethernet and
            // stored here as Wifi. The type therefore takes no part in the match.
            EXPECT_EQ(stored.type_, c.stored_type) << c.what;
            EXPECT_EQ(stored.inet.address.to_string(), c.address) << c.what;
            EXPECT_EQ(stored.inet.prefix_len, c.prefix) << c.what;
            // The listed entry has true here and the request says nothing about it, so what is
            // stored comes from the request and is no copy of the listed entry.
            EXPECT_EQ(stored.default_, std::nullopt) << c.what;
        } else {
            // Each refusal has the same gRPC code; the kind has to be read out of the status with
            // error_from_status.
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.what;
            EXPECT_EQ(error_from_status(status).kind(), *c.refused) << c.what;
            EXPECT_EQ(storage->current_interface(), before) << c.what;
        }
    }

    // A machine whose interfaces cannot be listed accepts none.
    os->set_interfaces(TaError::other("netlink is gone"));
    const NetworkInterface before = storage->current_interface();
    // This very interface was listed until the line above replaced the list with an error, so
    // nothing but the failed listing can be the cause. That error was made with TaError::other,
    // yet the client gets a UserFriendly one.
    EXPECT_EQ(error_from_status(choose("eth8", "192.0.2.10", 24, 0)).kind(), friendly);
    EXPECT_EQ(storage->current_interface(), before);
}

// SetDownloadsDir through `stub`; none for the platform's default.
grpc::Status choose_downloads(::cli::Cli::Stub& stub, const std::optional<Uri>& dir) {
    ::cli::SetDownloadsDirReq request;
    // With no dir the field stays unset, and that absence is what asks for the default. An empty
    // Uri{} still sets the field, and is refused as a folder.
    if (dir) *request.mutable_inner() = uri_to_proto(*dir);
    grpc::ClientContext context;
    voc::None none;
    return stub.SetDownloadsDir(&context, request, &none);
}

TEST_F(CliTest, DownloadsDirFallsBackToThePlatformDefault) {
    const auto ask = [this] {
        grpc::ClientContext context;
        ::cli::DownloadsDirRep reply;
        EXPECT_TRUE(stub->DownloadsDir(&context, voc::None(), &reply).ok());
        return uri_from_proto(reply.inner());
    };
    const Uri chosen = Uri::from_path((os->root() / "chosen").string());
    std::filesystem::create_directory(os->root() / "chosen");
    EXPECT_TRUE(choose_downloads(*stub, chosen).ok());
    EXPECT_EQ(ask(), chosen);
    EXPECT_TRUE(choose_downloads(*stub, std::nullopt).ok());
    EXPECT_EQ(ask(), Uri::from_path(os->default_downloads().string()));
    // The fallback is worked out when the client asks. Storage keeps "none" and not a copy of the
    // default's path.
    EXPECT_EQ(storage->subscribe_downloads_dir().get(), std::nullopt);
}

TEST_F(CliTest, SettingsCallsWaitUntilTheUserDataIsLoaded) {
    // Closed before the calls start; otherwise they could go through at once.
    storage->set_settings_loaded(false);
    auto early =
        std::async(std::launch::async, [this] { return set_name(*stub, "from the user").ok(); });
    auto asked = std::async(std::launch::async, [this] {
        grpc::ClientContext context;
        voc::Bool reply;
        EXPECT_TRUE(stub->SetNameIsAsked(&context, flag(true), &reply).ok());
        return reply.inner();
    });
    // A slow machine cannot make this fail wrongly, since a call that has not started yet times
    // out as well.
    EXPECT_EQ(early.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The load restores the saved values, then opens the gate.
    storage->set_name("restored");
    // Set to true so that the waiting call shows when it ran: before the load it would have
    // answered false. In the same way the user's name must replace "restored", not be replaced by
    // it.
    storage->set_name_is_asked(true);
    storage->set_settings_loaded(true);
    EXPECT_TRUE(early.get());
    EXPECT_EQ(storage->name(), "from the user");
    EXPECT_TRUE(asked.get());
}

TEST_F(CliTest, SettingsCallsWaitingForTheLoadEndAtTheStopSignal) {
    storage->set_settings_loaded(false);
    auto waiting = std::async(std::launch::async, [this] {
        grpc::ClientContext context;
        // Nothing opens the gate in this test. The deadline turns a call that ignores the stop
        // signal into a failure instead of a hang in get().
        context.set_deadline(testing::soon());
        voc::Bool reply;
        return stub->ConfirmIncomingFileRemoval(&context, voc::None(), &reply).ok();
    });
    terminate.fire();
    // The stop signal ends the wait with an OK status, not with an error.
    EXPECT_TRUE(waiting.get());
}

// Every incoming file goes into this folder: only a place that is a folder, or can become one,
// is taken; anything else is refused and the choice before it stays.
TEST_F(CliTest, SetDownloadsDirTakesOnlyAFolderThatExistsOrCanBeMade) {
    const std::filesystem::path root = os->root();
    test_support::write_file(root / "a file", "x");
    const Uri kept = Uri::from_path((root / "kept").string());
    std::filesystem::create_directory(root / "kept");
    ASSERT_TRUE(choose_downloads(*stub, kept).ok());

    // In order: two relative paths, an empty path, a Uri with nothing in it, a Uri of another
    // form, a regular file, and a path that would need a folder inside that file.
    const Uri refused[] = {
        Uri::from_path("downloads"),
        Uri::from_path("./in/here"),
        Uri::from_path(""),
        Uri{},
        Uri{Uri::Inner{Uri::Form::AndroidUri, "content://downloads"}},
        Uri::from_path((root / "a file").string()),
        Uri::from_path((root / "a file" / "below").string()),
    };
    for (const Uri& dir : refused) {
        const auto status = choose_downloads(*stub, dir);
        const std::string shown = dir.inner ? dir.inner->text : "(empty)";
        ASSERT_FALSE(status.ok()) << shown;
        EXPECT_EQ(error_from_status(status).kind(), TaError::Kind::UserFriendly) << shown;
        EXPECT_EQ(storage->subscribe_downloads_dir().get(), kept) << shown;
    }

    // A folder that is not there yet is made, parents included.
    const Uri made = Uri::from_path((root / "new" / "downloads").string());
    ASSERT_TRUE(choose_downloads(*stub, made).ok());
    EXPECT_TRUE(std::filesystem::is_directory(root / "new" / "downloads"));
    EXPECT_EQ(storage->subscribe_downloads_dir().get(), made);
}

// A folder no file can be created in fails every receive: it is refused when chosen, with the
// system's reason. The kernel's own folders refuse new files even to root, whose rights pass
// over the mode bits of an ordinary folder.
TEST_F(CliTest, SetDownloadsDirRefusesAFolderNoFileCanBeCreatedIn) {
    const std::filesystem::path unwritable = "/sys/kernel";
    if (!std::filesystem::is_directory(unwritable)) GTEST_SKIP() << "no " << unwritable;
    // The probe finds out how this system behaves and gives the reason to expect. O_EXCL keeps it
    // from opening a file that is already there.
    const int probe = ::open((unwritable / "probe").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    // Read right after the open, before other calls can change errno. The text has a meaning only
    // if the open failed, and it is used only then.
    const std::string reason = std::system_category().message(errno);
    if (probe >= 0) {
        ::close(probe);
        ::unlink((unwritable / "probe").c_str());
        GTEST_SKIP() << "files can be created in " << unwritable;
    }
    const Uri kept = Uri::from_path((os->root() / "kept").string());
    std::filesystem::create_directory(os->root() / "kept");
    ASSERT_TRUE(choose_downloads(*stub, kept).ok());

    const auto status = choose_downloads(*stub, Uri::from_path(unwritable.string()));
    ASSERT_FALSE(status.ok());
    const TaError error = error_from_status(status);
    EXPECT_EQ(error.kind(), TaError::Kind::UserFriendly);
    // "Permission denied" here.
    EXPECT_NE(error.text().find(reason), std::string::npos) << error.text();
    EXPECT_EQ(storage->subscribe_downloads_dir().get(), kept);
    // Trying leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(os->root() / "kept"));
}

}  // namespace
}  // namespace tavirin::service::cli
