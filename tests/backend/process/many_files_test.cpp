// Many files to one peer at once: the outgoing resumer between two stores joined by a real
// control connection (records of the api2 link with the transfer handlers, motors over an
// in-memory stream), the bytes over loopback TCP. The resumer keeps what it starts within what
// the connection and the receiver take, so every file arrives and the connection never drops.
#include <gtest/gtest.h>

#include <set>

#include "backend/transfer/api2_devices.hpp"
#include "core/records_debug.hpp"
#include "process/transfer_resumers.hpp"
#include "transfer/api2_peer_link.hpp"
#include "transfer/limits.hpp"

namespace tavirin::process::testing {
namespace {

using namespace std::chrono_literals;
using transfer::testing::TestDevice;

class ManyFiles : public transfer::testing::Api2Devices {
protected:
    ManyFiles() : Api2Devices(240, 241) {}
    // Before the runtime ends.
    ~ManyFiles() override { resumer.abort(); }

    std::shared_ptr<api2::Api2Connection> connection_of(TestDevice& self, TestDevice& peer) {
        auto device = self.storage->device_by_id(peer.id);
        return device ? device->connection : nullptr;
    }

    // Files of `size` bytes on a, each with an outgoing record to b marked to go on.
    std::vector<std::string> add_files(int count, std::uint64_t size) {
        const auto folder = a->os->root() / "files";
        std::filesystem::create_directories(folder);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            transfer::testing::write_pattern(folder / name, size, static_cast<std::uint64_t>(i));
            OutgoingFile file;
            file.peer = b->id;
            file.name = name;
            file.uri = Uri::from_path((folder / name).string());
            file.ts = UtcTime::now();
            file.sync_record = SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Resume};
            (void)a->storage->add_outgoing(file);
            names.push_back(name);
        }
        return names;
    }

    static bool complete(TransferState status, const SyncRecord& sync) {
        return status == TransferState::Paused && sync.action == SyncAction::Complete;
    }
    std::size_t complete_outgoing() {
        std::size_t n = 0;
        for (const auto& [id, file] : a->storage->subscribe_outgoing().get())
            if (complete(file.status, file.sync_record)) ++n;
        return n;
    }
    std::size_t complete_incoming() {
        std::size_t n = 0;
        for (const auto& [id, file] : b->storage->subscribe_incoming().get())
            if (complete(file.status, file.sync_record)) ++n;
        return n;
    }
    // The records of a that are not Complete, for a failure message.
    std::string unfinished() {
        std::string out;
        int shown = 0;
        for (const auto& [id, file] : a->storage->subscribe_outgoing().get()) {
            if (complete(file.status, file.sync_record) || ++shown > 5) continue;
            out += file.name + " " + transfer_state_name(file.status) + " " +
                   (file.error ? error_debug(*file.error) : std::string("no error")) + "; ";
        }
        return out;
    }

    async::AbortHandle resumer;
};

TEST_F(ManyFiles, SixHundredSmallFilesAllCompleteOverTheSameConnection) {
    constexpr int count = 600;
    const auto names = add_files(count, 100);
    const auto a_to_b = connection_of(*a, *b);
    const auto b_to_a = connection_of(*b, *a);
    ASSERT_TRUE(a_to_b && b_to_a);

    resumer = async::spawn(runtime.handle(), transfer_outgoing_files_paced(a->storage, 50ms))
                  .abort_handle();
    const bool all = transfer::testing::wait_until(
        [&] {
            return a_to_b->is_closed() ||
                   (complete_outgoing() == count && complete_incoming() == count);
        },
        120s);
    EXPECT_TRUE(all) << complete_outgoing() << " sent, " << complete_incoming() << " received";
    EXPECT_FALSE(a_to_b->is_closed()) << "the sender overran its control connection";
    EXPECT_EQ(complete_outgoing(), count) << unfinished();
    EXPECT_EQ(complete_incoming(), count);
    EXPECT_EQ(connection_of(*a, *b), a_to_b);
    EXPECT_EQ(connection_of(*b, *a), b_to_a);
    std::set<std::string> arrived;
    for (const auto& entry : std::filesystem::directory_iterator(b->downloads()))
        arrived.insert(entry.path().filename().string());
    EXPECT_EQ(arrived, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace tavirin::process::testing
