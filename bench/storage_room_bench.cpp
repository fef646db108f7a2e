// Making room in the full lists of peers and known devices: past the bound every Hello or
// greeting of a new made-up id pushes one entry out, under the device list's lock, which every
// connection and transfer needs. The argument is the number of transfer and text records
// stored; they name devices that keep their place, some of them listed.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "backend/core/fake_api2_link.hpp"
#include "core/storage.hpp"

namespace {

using namespace tavirin;

// Honest devices, each at its own address; the records name them and many more that are gone.
constexpr DeviceId honest_count = 16;
constexpr DeviceId named_count = 1'000;
// Made-up ids start far above the named ones.
constexpr DeviceId first_made_up = 1'000'000;

const asio::ip::address flooder = asio::ip::make_address("192.0.2.66");

asio::ip::address honest_address(DeviceId id) {
    return asio::ip::make_address_v4(0xC000'0200u + static_cast<unsigned>(id));
}

// `count` records, a third each incoming, outgoing and texts, as the user data of an earlier
// run would load them.
void load_records(Storage& storage, std::size_t count) {
    IncomingList incoming;
    OutgoingList outgoing;
    TextList texts;
    for (std::size_t i = 0; i < count; ++i) {
        const DeviceId peer = 1 + i % named_count;
        const RecordId id = i + 1;
        if (i % 3 == 0) incoming.emplace_back(id, IncomingFile{.peer = peer, .name = "in.bin"});
        if (i % 3 == 1) outgoing.emplace_back(id, OutgoingFile{.peer = peer, .name = "out.bin"});
        if (i % 3 == 2) texts.emplace_back(id, TextMessage{.peer = peer, .text = "hi"});
    }
    storage.restore_incoming(std::move(incoming));
    storage.restore_outgoing(std::move(outgoing));
    storage.restore_texts(std::move(texts));
}

void BM_HelloOfANewIdPastTheBound(benchmark::State& state) {
    Storage storage(async::Signal(), nullptr);
    load_records(storage, static_cast<std::size_t>(state.range(0)));
    for (DeviceId id = 1; id <= honest_count; ++id)
        (void)storage.add_peer_if_unknown({id, "honest", honest_address(id)});
    DeviceId next = first_made_up;
    while (next < first_made_up + max_peers - honest_count)
        (void)storage.add_peer_if_unknown({next++, "made up", flooder});
    for (auto _ : state) {
        const auto added = storage.add_peer_if_unknown({next++, "made up", flooder});
        if (!added) state.SkipWithError("a new id was not added");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HelloOfANewIdPastTheBound)->Arg(0)->Arg(10'000)->Arg(200'000);

void BM_NewDevicePastTheBound(benchmark::State& state) {
    Storage storage(async::Signal(), nullptr);
    storage.set_api2_link(std::make_shared<fakes::FakeApi2Link>());
    load_records(storage, static_cast<std::size_t>(state.range(0)));
    auto greet = [&](DeviceId id, const asio::ip::address& from) {
        return storage.attach_connection(id, "device", ControlConnection{Stream{}, from});
    };
    for (DeviceId id = 1; id <= honest_count; ++id) (void)greet(id, honest_address(id));
    DeviceId next = first_made_up;
    while (next < first_made_up + max_known_devices - honest_count) (void)greet(next++, flooder);
    for (auto _ : state) {
        if (!greet(next++, flooder)) state.SkipWithError("a new device was refused");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDevicePastTheBound)->Arg(0)->Arg(10'000)->Arg(200'000);

}  // namespace
