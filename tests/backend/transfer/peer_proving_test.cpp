// prove_peers against a stub Hello server on loopback; scan_local_peers on the placeholder.

#include "transfer/peer_proving.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "api.grpc.pb.h"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "backend/core/fake_os.hpp"
#include "core/storage.hpp"
#include "transfer/limits.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer {
namespace {

// Answers Hello as a device that now calls itself `name`.
class StubHello final : public ::api::Api::Service {
public:
    StubHello(DeviceId id, std::string name) : id_(id), name_(std::move(name)) {}
    // gRPC calls this on its own threads; both fields are only read after construction, so no lock
    // is needed.
    grpc::Status Hello(grpc::ServerContext*, const ::api::HelloReq*,
                       ::api::HelloRep* reply) override {
        reply->set_name(name_);
        *reply->mutable_id() = id_to_proto(id_);
        return grpc::Status::OK;
    }

private:
    DeviceId id_;
    std::string name_;
};

class PeerProving : public ::testing::Test {
protected:
    PeerProving() {
        // Differs from the ids (1,1) and (2,2) that the tests give to peers, so no peer carries
        // this device's own id.
        storage->set_own_id(absl::MakeUint128(9, 9));
        storage->set_name("me");
    }
    // Runs before any member is destroyed, so the runtime is shut down while storage, terminate
    // and os still exist.
    ~PeerProving() override { runtime.shutdown(); }

    // A loopback address of this process alone.
    static asio::ip::address_v4 loopback(unsigned last) {
        // The low 16 bits of the pid fill the two middle octets: pid 4660 (0x1234) with last 1
        // gives 127.18.52.241. Keep last at 15 or below, since 240 + 16 would spill into the pid's
        // octet.
        const unsigned pid = static_cast<unsigned>(::getpid());
        return asio::ip::address_v4((127u << 24) | (((pid >> 8) & 0xff) << 16) |
                                    ((pid & 0xff) << 8) | (240 + last));
    }

    std::shared_ptr<fakes::FakeOs> os = std::make_shared<fakes::FakeOs>();
    async::Signal terminate;
    // Takes terminate and os, so both must stay declared above it.
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(terminate, os);
    async::Runtime runtime{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

TEST_F(PeerProving, AnsweringPeerIsRefreshedAndSilentOneRemoved) {
    const auto answering = loopback(1);
    const auto silent = loopback(2);  // nothing listens there
    StubHello stub(absl::MakeUint128(1, 1), "new name");
    grpc::ServerBuilder builder;
    // With port sharing off, an address and port already in use make BuildAndStart return null and
    // the test stops there, instead of two servers splitting the calls.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(answering.to_string() + ":" + std::to_string(peer_port),
                             grpc::InsecureServerCredentials());
    // The server keeps only this pointer; stub is declared before server and so outlives it.
    builder.RegisterService(&stub);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);

    // Same id and address as the stub but another name, so a changed name can only come from the
    // Hello reply.
    ASSERT_TRUE(storage->add_peer_if_unknown(Peer{absl::MakeUint128(1, 1), "old name", answering}));
    ASSERT_TRUE(storage->add_peer_if_unknown(Peer{absl::MakeUint128(2, 2), "gone", silent}));
    ASSERT_TRUE(async::block_on(runtime.handle(), prove_peers(storage)));

    // Comparing the whole list checks both outcomes at once: the new name under an unchanged id
    // and address, and no entry left for (2,2).
    const std::vector<Peer> expected{Peer{absl::MakeUint128(1, 1), "new name", answering}};
    EXPECT_EQ(storage_peers_snapshot(*storage), expected);
    server->Shutdown();
}

TEST_F(PeerProving, EmptyListEndsAtOnce) {
    ASSERT_TRUE(async::block_on(runtime.handle(), prove_peers(storage)));
    EXPECT_TRUE(storage_peers_snapshot(*storage).empty());
}

TEST_F(PeerProving, ScanSkipsTheLoopbackPlaceholder) {
    storage->set_current_interface(default_loopback_interface());
    // Subscribed before the scan starts, so that a peer announced during it would show up below.
    auto found = storage->subscribe_ping_discovery();
    ASSERT_TRUE(
        async::block_on(runtime.handle(), scan_local_peers(storage, std::chrono::seconds(1), 10)));
    // block_on has already waited for the scan to end, so a check that does not wait is enough.
    EXPECT_TRUE(found.try_recv().empty());
}

}  // namespace
}  // namespace tavirin::transfer
