// Several devices drop more files on one device at once than it receives at once: every file
// arrives, identical, and every record is Complete on both sides, without anyone doing anything.
// Past its bound the receiver refuses offers for now, and makes a receive give up only where
// that shares its places more fairly; each sender tries what was refused again by itself. Once
// all is done every device holds as many descriptors other than sockets as before the drops: a
// sender whose offer was refused while it opened its source keeps nothing of it open.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

constexpr int senders = 5;

// The line of /proc/<pid>/net/tcp of the socket `inode` ("local remote state" in hex), if any.
std::string tcp_line(pid_t pid, const std::string& inode) {
    std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 9 && f[9] == inode) return f[1] + " " + f[2] + " " + f[3];
    }
    return {};
}

// What each open descriptor of a process is: a file's path, "socket:[inode]" (with its TCP
// addresses and state), and so on.
std::multiset<std::string> descriptor_targets(pid_t pid) {
    std::multiset<std::string> targets;
    std::error_code error;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code unread;
        std::string target = std::filesystem::read_symlink(it->path(), unread).string();
        if (target.starts_with("socket:["))
            target += " " + tcp_line(pid, target.substr(8, target.size() - 9));
        targets.insert(std::move(target));
    }
    return targets;
}

// How many of them are not sockets.
std::size_t files_of(const std::multiset<std::string>& targets) {
    return static_cast<std::size_t>(std::count_if(
        targets.begin(), targets.end(), [](const auto& t) { return !t.starts_with("socket:"); }));
}

// Those of `now` that `before` did not hold, one line each.
std::string added(const std::multiset<std::string>& before, const std::multiset<std::string>& now) {
    std::vector<std::string> more;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(more));
    std::string text;
    for (const auto& target : more) text += "  " + target + "\n";
    return text;
}

class ManySenders : public Backends {
protected:
    ManySenders() : Backends(1 + senders) {}

    // Each sender drops `files` files of about `size` bytes on the receiver at once, over a link
    // into it of `rate`: every record ends Complete on both sides within `limit`, each file
    // arrives identical, and every device's descriptors other than sockets are back to what they
    // were before the drops within seconds. (A transport connection that came for a receive
    // which has ended waits out its own limit before it closes: sockets are not counted.)
    void drop_at_once(int files, std::uint64_t size, const std::string& rate,
                      std::chrono::seconds limit);
};

void ManySenders::drop_at_once(int files, std::uint64_t size, const std::string& rate,
                               std::chrono::seconds limit) {
    for (int i = 0; i <= senders; ++i) ASSERT_TRUE(start(i));
    std::vector<DeviceId> ids(1 + senders);  // as the other side lists each
    for (int s = 1; s <= senders; ++s) {
        const auto receiver = wait_for_peer(s, device(0).address().to_string());
        const auto sender = wait_for_peer(0, device(s).address().to_string());
        ASSERT_TRUE(receiver && sender) << "device " << s << " and the receiver\n" << logs();
        ids[0] = *receiver;
        ids[s] = *sender;
    }
    ASSERT_NO_FATAL_FAILURE(limit_rate_into(0, rate));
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
    std::vector<std::multiset<std::string>> before(1 + senders);
    for (int i = 0; i <= senders; ++i) before[i] = descriptor_targets(host(i).pid());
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
    // share one limit.
    const auto until = std::chrono::steady_clock::now() + limit;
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
    for (int i = 0; i <= senders; ++i) {
        std::multiset<std::string> now;
        EXPECT_TRUE(eventually(
            [&] {
                now = descriptor_targets(host(i).pid());
                return files_of(now) <= files_of(before[i]);
            },
            10s))
            << "device " << i << " holds " << files_of(now) << " descriptors other than sockets, "
            << files_of(before[i]) << " before the drops; more now:\n"
            << added(before[i], now);
    }
    if (HasFailure()) ADD_FAILURE() << logs();
}

TEST_F(ManySenders, MoreFilesThanTheReceiverTakesAtOnceAllArrive) {
    // Each sender has as many sends open at once as a device may (16): five of them offer 80
    // files to the receiver's 64 places. The link into the receiver is slow enough (2 Mbit/s,
    // 2.7 MB in all: 11 s) that the first receives are still open when the last offers come.
    drop_at_once(17, 32'000, "2mbit", 90s);
}

// A refused offer is answered at once and ends its send while the sender may still be opening
// its source: what that open opened is closed all the same. Larger files keep the senders'
// blocking pools busy reading while the refusals come, as on a fast link.
TEST_F(ManySenders, RefusedOffersLeaveNoSourceOpen) {
    drop_at_once(20, 2 * 1024 * 1024, "2gbit", 120s);
}

}  // namespace
}  // namespace tavirin::e2e
