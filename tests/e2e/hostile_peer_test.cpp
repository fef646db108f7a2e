// A raw TCP client in a namespace of its own speaks api2 to B with names that point out of the
// downloads folder; B writes nothing outside it and keeps serving its real peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api2.pb.h"
#include "e2e/backends.hpp"
#include "e2e/raw_peer.hpp"

namespace tavirin::e2e {
namespace {

namespace fs = std::filesystem;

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
