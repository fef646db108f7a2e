// A raw TCP client in a namespace of its own speaks api2 to B with names that point out of the
// downloads folder; B writes nothing outside it and keeps serving its real peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api2.pb.h"
#include "e2e/backends.hpp"
#include "support/recv_exactly.hpp"

namespace tavirin::e2e {
namespace {

namespace fs = std::filesystem;

// One blocking api2 connection: frames of a 4-byte big-endian length and one Msg.
class RawPeer {
public:
    explicit RawPeer(const asio::ip::address_v4& to) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(37789);
        address.sin_addr.s_addr = htonl(to.to_uint());
        connected_ = fd_ >= 0 &&
                     ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    bool send(const api2::Msg& msg) {
        const std::string body = msg.SerializeAsString();
        const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size()));
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += body;
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }

    // The next message answering `id` (others are skipped); nothing on close or after 10 s.
    std::optional<api2::Msg> answer_to(std::uint64_t id) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            std::string header;
            if (!read(4, end, header)) return std::nullopt;
            std::uint32_t length = 0;
            std::memcpy(&length, header.data(), 4);
            std::string body;
            if (!read(ntohl(length), end, body)) return std::nullopt;
            api2::Msg msg;
            if (msg.ParseFromString(body) && msg.id() == id) return msg;
        }
    }

private:
    bool read(std::size_t n, std::chrono::steady_clock::time_point end, std::string& out) {
        return test_support::recv_exactly(fd_, n, end, out);
    }

    int fd_ = -1;
    bool connected_ = false;
};

api2::Msg greeting() {
    api2::Msg msg;
    msg.set_id(1);
    msg.mutable_open_control_req()->mutable_device_id()->set_low(0x4057113);
    msg.mutable_open_control_req()->set_device_name("hostile");
    return msg;
}

api2::SyncRecord resume_now() {
    api2::SyncRecord record;
    record.mutable_ts()->set_inner(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count()));
    record.set_action(api2::Resume);
    return record;
}

class HostilePeer : public Backends {
protected:
    HostilePeer() : Backends(3) {}
};

TEST_F(HostilePeer, NamesOutOfTheDownloadsFolderWriteNothingOutsideIt) {
    ASSERT_TRUE(start_pair());
    const std::vector<std::string> names = {"../escape", "../../escape-2", "..", "/tmp/escape-3",
                                            "sub/../../escape-4"};
    device(2).run([&] {
        RawPeer peer(device(1).address());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(greeting()));
        auto welcome = peer.answer_to(1);
        ASSERT_TRUE(welcome && welcome->has_open_control_rep()) << logs();
        std::uint64_t id = 2;
        for (const auto& name : names) {
            api2::Msg send;
            send.set_id(++id);
            send.mutable_send_task_req()->mutable_task_id()->set_low(id);
            send.mutable_send_task_req()->set_file_name(name);
            *send.mutable_send_task_req()->mutable_sync_record() = resume_now();
            ASSERT_TRUE(peer.send(send));
            EXPECT_TRUE(peer.answer_to(id)) << "no answer to a send request for " << name;

            api2::Msg receive;
            receive.set_id(++id);
            receive.mutable_recv_task_req()->set_file_name(name);
            *receive.mutable_recv_task_req()->mutable_sync_record() = resume_now();
            ASSERT_TRUE(peer.send(receive));
            EXPECT_TRUE(peer.answer_to(id)) << "no answer to a receive request for " << name;
        }
    });

    // B still serves: its peer's new name reaches it, and its own control service answers.
    ASSERT_TRUE(control(0).set_name("after the hostile peer").ok());
    auto peers = control(1).peers();
    EXPECT_TRUE(peers->wait([&](const cli::PeersRep& rep) {
        auto peer = find_peer(rep, id(0));
        return peer && peer->name() == "after the hostile peer";
    })) << logs();

    // Whatever B wrote carries "escape" in its name: anywhere but its downloads folder is a
    // fault ("../escape" from there lands in the device's home, "/tmp/escape-3" in /tmp).
    const fs::path downloads = fs::weakly_canonical(device(1).downloads());
    std::error_code failed;
    for (auto it = fs::recursive_directory_iterator(network().folder(), failed);
         !failed && it != fs::recursive_directory_iterator(); it.increment(failed)) {
        if (it->path().filename().string().find("escape") == std::string::npos) continue;
        EXPECT_EQ(fs::weakly_canonical(it->path().parent_path()), downloads)
            << it->path() << " was written";
    }
    EXPECT_FALSE(fs::exists("/tmp/escape-3"));
}

}  // namespace
}  // namespace tavirin::e2e
