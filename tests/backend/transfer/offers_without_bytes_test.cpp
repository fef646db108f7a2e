// Offers that end before their first byte, from many made-up devices of one address, against a
// device whose list of known devices is full: they leave nothing that keeps a newcomer out (no
// record, no partial file), before and after a restart, while a record with bytes keeps its
// device.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api2/frame.hpp"
#include "api2/link.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "backend/transfer/gated_os.hpp"
#include "core/memory_stream.hpp"
#include "core/storage.hpp"
#include "core/vocabulary_conv.hpp"
#include "support/wait.hpp"
#include "transfer/api2_peer_link.hpp"
#include "transfer/task_message.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer::testing {
namespace {

using ::api2::Msg;

constexpr std::size_t device_cap = 8;
const asio::ip::address flood_host = asio::ip::make_address("192.0.2.3");
const asio::ip::address honest_host = asio::ip::make_address("192.0.2.4");

// The receiving device: its Storage over the fake platform, with the api2 link and the transfer
// handlers, whose known devices are capped at device_cap.
struct Receiver {
    Receiver() {
        storage->set_api2_link(api2::make_link(runtime.handle(), storage, transfer_handlers()));
    }
    ~Receiver() { runtime.shutdown(); }

    // A control connection of `id` from `from`; the peer's end, none when it was refused.
    std::optional<Stream> greet(DeviceId id, const asio::ip::address& from) {
        auto [ours, theirs] = memory_stream_pair();
        auto attached = storage->attach_connection(id, "device " + device_id_text(id),
                                                   ControlConnection{make_stream(ours), from});
        if (!attached) return std::nullopt;
        return make_stream(theirs);
    }

    bool listed(DeviceId id) const { return storage->device_by_id(id).has_value(); }

    // An offer of `name` over the peer's end: SendTaskReq (answered), FileSize(1), SendFail.
    void offer_and_fail(Stream& peer, const std::string& name) {
        const TransferId task = new_transfer_id();
        Msg req;
        req.set_id(1);
        auto* offer = req.mutable_send_task_req();
        *offer->mutable_task_id() = id_to_proto(task);
        offer->set_file_name(name);
        *offer->mutable_sync_record() = sync_record_to_proto(
            SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Resume});
        auto exchange = [&]() -> asio::awaitable<bool> {
            if (co_await api2::send_msg(peer.writer, req)) co_return false;
            for (;;) {
                auto got = co_await api2::recv_msg(peer.reader);
                if (!got) co_return false;
                if (got->has_send_task_rep()) break;
            }
            if (co_await api2::send_msg(peer.writer, task_envelope(task, file_size_msg(1))))
                co_return false;
            auto fail = task_envelope(task, send_fail_msg(TaError::other("given up")));
            co_return !co_await api2::send_msg(peer.writer, fail);
        };
        auto done = async::block_on(runtime.handle(), exchange());
        ASSERT_TRUE(done.ok() && *done);
    }

    std::size_t records_of(DeviceId id) const {
        std::size_t n = 0;
        for (const auto& [rid, record] : storage->subscribe_incoming().get())
            n += record.peer == id;
        return n;
    }

    std::size_t files_in_downloads() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(os->default_downloads(), ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

    async::Runtime runtime{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<GatedOs> os = std::make_shared<GatedOs>();
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(
        async::Signal(), os, StorageLimits{.max_known_devices = device_cap});
};

TEST(OffersWithoutBytes, LeaveNoRecordNoFileAndKeepNoNewcomerOut) {
    Receiver host;
    // A device of the flooding address whose record holds bytes of an earlier attempt.
    constexpr DeviceId keeper = 5;
    auto keeper_end = host.greet(keeper, flood_host);
    ASSERT_TRUE(keeper_end);
    const RecordId kept = host.storage
                              ->get_or_insert_incoming(IncomingFile{
                                  .peer = keeper, .name = "kept", .size = 10, .transferred = 4})
                              .first;

    // Twice as many made-up ids as the list holds, each offering two files that fail before
    // their first byte.
    std::vector<Stream> ends;
    for (DeviceId id = 100; id < 100 + 2 * device_cap; ++id) {
        auto end = host.greet(id, flood_host);
        ASSERT_TRUE(end) << "made-up device " << device_id_text(id) << " refused";
        for (const char* name : {"x", "y"}) host.offer_and_fail(*end, name);
        ends.push_back(std::move(*end));
        // Its failed offers are let go of before the next id greets, so that a full list
        // holds only made-up devices without records.
        ASSERT_TRUE(test_support::wait_until([&] { return host.records_of(id) == 0; },
                                             std::chrono::seconds(10)))
            << host.records_of(id) << " records of made-up device " << device_id_text(id)
            << " stay after its offers failed";
    }
    auto only_kept = [&] {
        const auto list = host.storage->subscribe_incoming().get();
        return list.size() == 1 && list.front().first == kept;
    };
    EXPECT_TRUE(test_support::wait_until(only_kept, std::chrono::seconds(10)))
        << host.storage->subscribe_incoming().get().size() << " incoming records";
    EXPECT_TRUE(test_support::wait_until([&] { return host.files_in_downloads() == 0; },
                                         std::chrono::seconds(10)))
        << host.files_in_downloads() << " files in the downloads folder";

    auto newcomer = host.greet(1000, honest_host);
    EXPECT_TRUE(newcomer) << "the honest newcomer was refused";
    EXPECT_TRUE(host.listed(1000));
    EXPECT_TRUE(host.listed(keeper));

    // A restart: what was saved is loaded by a new back end, and another newcomer greets it.
    Receiver restarted;
    std::vector<Device> saved;
    for (const KnownDevice& d : host.storage->subscribe_devices().get())
        saved.push_back({d.id, d.name});
    restarted.storage->restore_devices(std::move(saved));
    restarted.storage->restore_incoming(host.storage->subscribe_incoming().get());
    auto after = restarted.greet(1001, honest_host);
    EXPECT_TRUE(after) << "the honest newcomer was refused after a restart";
    EXPECT_TRUE(restarted.listed(1001));
    EXPECT_TRUE(restarted.listed(keeper));
}

}  // namespace
}  // namespace tavirin::transfer::testing
