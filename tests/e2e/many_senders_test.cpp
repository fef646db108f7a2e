// Several devices drop more files on one device at once than it receives at once: every file
// arrives, identical, and every record is Complete on both sides, without anyone doing anything.
// Past its bound the receiver refuses offers for now, and makes a receive give up only where
// that shares its places more fairly; each sender tries what was refused again by itself.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

constexpr int senders = 5;

class ManySenders : public Backends {
protected:
    ManySenders() : Backends(1 + senders) {}
};

TEST_F(ManySenders, MoreFilesThanTheReceiverTakesAtOnceAllArrive) {
    // Each sender has as many sends open at once as a device may (16): five of them offer 80
    // files to the receiver's 64 places. The link into the receiver is slow enough (2 Mbit/s,
    // 2.7 MB in all: 11 s) that the first receives are still open when the last offers come.
    constexpr int files = 17;
    constexpr std::uint64_t size = 32'000;
    for (int i = 0; i <= senders; ++i) ASSERT_TRUE(start(i));
    std::vector<DeviceId> ids(1 + senders);  // as the other side lists each
    for (int s = 1; s <= senders; ++s) {
        const auto receiver = wait_for_peer(s, device(0).address().to_string());
        const auto sender = wait_for_peer(0, device(s).address().to_string());
        ASSERT_TRUE(receiver && sender) << "device " << s << " and the receiver\n" << logs();
        ids[0] = *receiver;
        ids[s] = *sender;
    }
    ASSERT_NO_FATAL_FAILURE(limit_rate_into(0, "2mbit"));
    std::vector<std::vector<std::string>> names(1 + senders);
    std::vector<std::filesystem::path> sources;
    for (int s = 1; s <= senders; ++s) {
        for (int i = 0; i < files; ++i) {
            names[s].push_back("from-" + std::to_string(s) + "-" + std::to_string(i) + ".bin");
            sources.push_back(make_file(s, names[s].back(), size + static_cast<std::uint64_t>(i)));
        }
    }
    std::vector<std::unique_ptr<Watch<cli::ChatRep>>> sent(1 + senders);
    std::vector<std::unique_ptr<Watch<cli::ChatRep>>> received(1 + senders);
    for (int s = 1; s <= senders; ++s) {
        sent[s] = control(s).chat(ids[0]);
        received[s] = control(0).chat(ids[s]);
    }
    // All at once: each sender's drops from a thread of its own.
    std::vector<std::thread> drops;
    std::vector<grpc::Status> failed(1 + senders);
    for (int s = 1; s <= senders; ++s) {
        drops.emplace_back([&, s] {
            for (const auto& name : names[s]) {
                const auto done = control(s).send_file(ids[0], (device(s).home() / name).string());
                if (!done.ok()) failed[s] = done;
            }
        });
    }
    for (auto& drop : drops) drop.join();
    for (int s = 1; s <= senders; ++s) ASSERT_TRUE(failed[s].ok()) << error_text(failed[s]);
    // A finished record leaves the chat a few seconds later: every reply counts. All waits
    // share one limit, far above the 11 s the link needs.
    const auto until = std::chrono::steady_clock::now() + 90s;
    auto all_complete = [&](Watch<cli::ChatRep>& chat, const std::vector<std::string>& wanted,
                            voc::MessageDirection direction) {
        std::set<std::string> complete;
        const bool all =
            chat.wait(
                    [&](const cli::ChatRep& rep) {
                        for (const auto& name : wanted) {
                            const auto file = find_file(rep, name, direction);
                            if (file && file->file().transfer_status() == voc::complete)
                                complete.insert(name);
                        }
                        return complete.size() == wanted.size();
                    },
                    std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 until - std::chrono::steady_clock::now()),
                             1ms))
                .has_value();
        return ::testing::AssertionResult(all)
               << complete.size() << " of " << wanted.size() << " complete";
    };
    for (int s = 1; s <= senders; ++s) {
        SCOPED_TRACE("device " + std::to_string(s));
        EXPECT_TRUE(all_complete(*sent[s], names[s], voc::outgoing)) << "at the sender";
        EXPECT_TRUE(all_complete(*received[s], names[s], voc::incoming)) << "at the receiver";
        for (const auto& name : names[s])
            EXPECT_TRUE(same_bytes(device(s).home() / name, device(0).downloads() / name)) << name;
    }
    if (HasFailure()) ADD_FAILURE() << logs();
}

}  // namespace
}  // namespace tavirin::e2e
