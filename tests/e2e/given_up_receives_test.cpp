// A receive given up to make room for another device's file comes back by itself when its sender
// hears of it first from the transport. Four devices fill the receiver's places with their files
// while none of their bytes gets in (the senders' bytes are dropped on the way in, so the
// receives hold none), and the receiver's words to them are held back; then a fifth device
// offers a file, and the oldest receive gives its place up. Its transport is closed; the bytes
// then let through meet the closed socket and its sender's write fails with a reset before the
// Cancel reaches it. Every file must still arrive and end Complete on both sides, without a click.
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "e2e/backends.hpp"
#include "e2e/stalled_data.hpp"

namespace tavirin::e2e {
namespace {

constexpr int holders = 4;  // with their 16 open sends each, they fill the 64 places
constexpr int files_each = 16;
constexpr int newcomer = 1 + holders;
constexpr std::uint64_t size = 1024 * 1024;  // far more than a stalled socket takes
constexpr const char* table = "given_up";

class GivenUpReceives : public Backends {
protected:
    GivenUpReceives() : Backends(1 + newcomer) {}

    static std::string name_of(int s, int i) {
        return "from-" + std::to_string(s) + "-" + std::to_string(i) + ".bin";
    }
    static int files_of(int s) { return s == newcomer ? 1 : files_each; }

    // Replaces the receiver's rules with `chains` (nft chain bodies), or removes them when empty.
    void rules(const std::string& chains) {
        const auto path = network().folder() / "given-up.nft";
        std::ofstream(path) << "table inet " << table << "\ndelete table inet " << table << "\n"
                            << (chains.empty()
                                    ? ""
                                    : "table inet " + std::string(table) + " {\n" + chains + "}\n");
        const auto done = device(0).exec({"nft", "-f", path.string()});
        ASSERT_TRUE(done.ok()) << done.output;
    }
    // The holders' bytes on the receiver's connections but `spared` (its control connections)
    // are dropped on the way in; greetings (small frames) pass.
    std::string bytes_kept_out(const std::set<Connection>& spared) {
        std::string chain =
            "  chain input {\n    type filter hook input priority 0; policy accept;\n";
        for (const auto& connection : spared)
            chain += "    " + connection.coming_in() + " accept\n";
        chain += "    ip saddr != " + device(newcomer).address().to_string() +
                 " tcp dport 37789 ip length > 600 drop\n  }\n";
        return chain;
    }
    // The receiver's frames to the holders are dropped (to be sent again later), while resets
    // and acknowledgements go and resets are counted.
    std::string words_held() {
        const std::string holders_only =
            "ip daddr != " + device(newcomer).address().to_string() + " ";
        return "  chain output {\n    type filter hook output priority 0; policy accept;\n    " +
               holders_only + "tcp flags & rst == rst counter accept\n    " + holders_only +
               "tcp sport 37789 ip length > 64 drop\n    " + holders_only +
               "tcp dport 37789 ip length > 64 drop\n  }\n";
    }
    // The resets the receiver has sent the holders.
    std::uint64_t resets() {
        const auto listed = device(0).exec({"nft", "list", "table", "inet", table});
        std::smatch found;
        static const std::regex packets("counter packets ([0-9]+)");  // the table's one counter
        if (!std::regex_search(listed.output, found, packets)) return 0;
        return std::stoull(found[1].str());
    }
    // Whether the receiver has closed a connection on the peer port that its peer has not.
    bool closed_one() {
        const auto listed =
            device(0).exec({"ss", "-Htn", "state", "fin-wait-1", "state", "fin-wait-2"});
        return listed.output.find(":37789") != std::string::npos;
    }

    // Sender s's files that the chat shows Complete.
    static std::set<int> complete(const cli::ChatRep& chat, int s,
                                  voc::MessageDirection direction) {
        std::set<int> out;
        for (int i = 0; i < files_of(s); ++i) {
            const auto file = find_file(chat, name_of(s, i), direction);
            if (file && file->file().transfer_status() == voc::complete) out.insert(i);
        }
        return out;
    }

    std::vector<DeviceId> ids_ = std::vector<DeviceId>(1 + newcomer);  // as the other side lists
};

TEST_F(GivenUpReceives, AReceiveGivenUpBeforeItsFirstByteComesBackWhenItsTransportBreaksFirst) {
    for (int i = 0; i <= newcomer; ++i) ASSERT_TRUE(start(i));
    for (int s = 1; s <= newcomer; ++s) {
        const auto receiver = wait_for_peer(s, device(0).address().to_string());
        const auto sender = wait_for_peer(0, device(s).address().to_string());
        ASSERT_TRUE(receiver && sender) << "device " << s << " and the receiver\n" << logs();
        ids_[0] = *receiver;
        ids_[s] = *sender;
    }
    for (int s = 1; s <= newcomer; ++s)
        for (int i = 0; i < files_of(s); ++i) (void)make_file(s, name_of(s, i), size + i);
    std::vector<std::unique_ptr<Watch<cli::ChatRep>>> sent(1 + newcomer);
    std::vector<std::unique_ptr<Watch<cli::ChatRep>>> received(1 + newcomer);
    for (int s = 1; s <= newcomer; ++s) {
        sent[s] = control(s).chat(ids_[0]);
        received[s] = control(0).chat(ids_[s]);
    }

    const auto control_connections = peer_port_connections(device(0));
    ASSERT_NO_FATAL_FAILURE(rules(bytes_kept_out(control_connections)));
    std::vector<std::thread> drops;
    std::vector<grpc::Status> failed(1 + holders);
    for (int s = 1; s <= holders; ++s) {
        drops.emplace_back([&, s] {
            for (int i = 0; i < files_each; ++i) {
                const auto done =
                    control(s).send_file(ids_[0], (device(s).home() / name_of(s, i)).string());
                if (!done.ok()) failed[s] = done;
            }
        });
    }
    for (auto& drop : drops) drop.join();
    for (const auto& status : failed) ASSERT_TRUE(status.ok()) << error_text(status);
    // Every place holds a receive whose transport is greeted and has taken no byte.
    ASSERT_TRUE(eventually([&] {
        return peer_port_connections(device(0)).size() >=
               control_connections.size() + holders * files_each;
    })) << logs();

    ASSERT_NO_FATAL_FAILURE(rules(bytes_kept_out(control_connections) + words_held()));
    ASSERT_TRUE(control(newcomer)
                    .send_file(ids_[0], (device(newcomer).home() / name_of(newcomer, 0)).string())
                    .ok());
    // The given-up receive closes its transport; the bytes let in then meet its closed socket.
    ASSERT_TRUE(eventually([&] { return closed_one(); }, 20s)) << logs();
    ASSERT_NO_FATAL_FAILURE(rules(words_held()));
    // The reset reaches the sender first (if its socket still sends); then the words go.
    (void)eventually([&] { return resets() > 0; }, 5s);
    ASSERT_NO_FATAL_FAILURE(rules(""));

    const auto until = std::chrono::steady_clock::now() + 60s;
    auto all_complete = [&](Watch<cli::ChatRep>& chat, int s, voc::MessageDirection direction) {
        std::set<int> done;  // a finished record leaves the chat later: every reply counts
        const bool all = chat.wait(
                                 [&](const cli::ChatRep& rep) {
                                     done.merge(complete(rep, s, direction));
                                     return done.size() == static_cast<std::size_t>(files_of(s));
                                 },
                                 std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              until - std::chrono::steady_clock::now()),
                                          1ms))
                             .has_value();
        return ::testing::AssertionResult(all)
               << done.size() << " of " << files_of(s) << " complete";
    };
    for (int s = 1; s <= newcomer; ++s) {
        SCOPED_TRACE("device " + std::to_string(s));
        EXPECT_TRUE(all_complete(*sent[s], s, voc::outgoing)) << "at the sender";
        EXPECT_TRUE(all_complete(*received[s], s, voc::incoming)) << "at the receiver";
    }
    if (HasFailure()) {
        for (int s = 1; s <= newcomer; ++s) {
            const auto chat = sent[s]->latest();
            if (!chat) continue;
            for (const auto& message : chat->inner().messages())
                if (message.has_file() && message.file().transfer_status() != voc::complete)
                    ADD_FAILURE() << "device " << s << ": " << message.file().file_name()
                                  << " left " << message.file().DebugString();
        }
    }
    for (int s = 1; s <= newcomer; ++s)
        for (int i = 0; i < files_of(s); ++i)
            EXPECT_TRUE(
                same_bytes(device(s).home() / name_of(s, i), device(0).downloads() / name_of(s, i)))
                << name_of(s, i);
}

}  // namespace
}  // namespace tavirin::e2e
