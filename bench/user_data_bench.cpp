// Writing and reading "user-data.json" with 10,000 transfers and 10,000 texts: the save runs
// after a change (at most every 3 s, less often for a large file) and the load once at start;
// the save makes the document a piece at a time.

#include <benchmark/benchmark.h>

#include "core/user_data.hpp"

namespace {

using namespace tavirin;

UserData large_user_data() {
    UserData data = default_user_data();
    const UtcTime ts = *UtcTime::from_unix(1'719'735'340, 2'345'600);
    const SyncRecord sync{*UtcTime::from_unix(1'719'735'342, 317'000'000), SyncAction::Resume};
    const DeviceId peer = absl::MakeUint128(0x4780'1234'5678'9abc, 0xdef0'1122'3344'5566);
    for (RecordId id = 1; id <= 5'000; ++id) {
        IncomingFile in;
        in.peer = peer;
        in.name = "report-" + std::to_string(id) + ".pdf";
        in.size = 52'428'800;
        in.transferred = 1'048'576;
        in.sync_record = sync;
        in.ts = ts;
        data.incoming.emplace_back(id, in);
        OutgoingFile out;
        out.peer = peer;
        out.name = "photo-" + std::to_string(id) + ".jpg";
        out.size = 4'000'000;
        out.transferred = 0;
        out.sync_record = sync;
        out.ts = ts;
        out.uri = Uri::from_path("/home/user/Pictures/photo-" + std::to_string(id) + ".jpg");
        data.outgoing.emplace_back(id, out);
    }
    for (RecordId id = 1; id <= 10'000; ++id) {
        TextMessage text;
        text.peer = peer;
        text.ts = ts;
        text.direction = id % 2 ? Direction::Incoming : Direction::Outgoing;
        text.text = "on my way, see you at " + std::to_string(id % 24) + " o'clock";
        data.text_messages.emplace_back(id, text);
    }
    data.seen_devices.push_back({peer, "Kitchen desktop"});
    return data;
}

void BM_UserDataWrite(benchmark::State& state) {
    const UserData data = large_user_data();
    std::string out;
    for (auto _ : state) {
        out.clear();
        out.reserve(128);
        user_data_serialize(data, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_UserDataWrite)->Unit(benchmark::kMillisecond);

// 64 texts of 1 MiB from peers: prose, prose with accents and line breaks, and control
// characters that take six bytes each in the file.
UserData long_texts_user_data() {
    UserData data = default_user_data();
    const std::string parts[] = {"on my way, see you soon. ", "caf\xc3\xa9 cr\xc3\xa8me\n", "\x01"};
    for (RecordId id = 1; id <= 64; ++id) {
        const std::string& part = parts[id % std::size(parts)];
        std::string text;
        while (text.size() < (std::size_t{1} << 20)) text += part;
        TextMessage message;
        message.ts = *UtcTime::from_unix(1'719'735'340, 0);
        message.text = std::move(text);
        data.text_messages.emplace_back(id, std::move(message));
    }
    return data;
}

// The counter is the room the document's string took for each byte of the document.
void BM_UserDataWriteLongTexts(benchmark::State& state) {
    const UserData data = long_texts_user_data();
    std::string out;
    double room = 0;
    for (auto _ : state) {
        out = std::string();
        out.reserve(128);
        user_data_serialize(data, out);
        room = static_cast<double>(out.capacity()) / static_cast<double>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["room_per_byte"] = room;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_UserDataWriteLongTexts)->Unit(benchmark::kMillisecond);

// The document as a save makes it, in pieces of 1 MiB into one reused string: the many records
// (0) or the long texts (1).
void BM_UserDataWritePieces(benchmark::State& state) {
    const UserData data = state.range(0) == 0 ? large_user_data() : long_texts_user_data();
    std::string piece;
    piece.reserve(std::size_t{1} << 20);
    std::size_t size = 0;
    for (auto _ : state) {
        size = 0;
        UserDataPieces pieces(data);
        while (!pieces.done()) {
            piece.clear();
            pieces.next(piece, std::size_t{1} << 20);
            size += piece.size();
            benchmark::DoNotOptimize(piece.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_UserDataWritePieces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UserDataRead(benchmark::State& state) {
    std::string text;
    user_data_serialize(large_user_data(), text);
    for (auto _ : state) {
        auto data = user_data_deserialize(text);
        if (!data.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UserDataRead)->Unit(benchmark::kMillisecond);

}  // namespace
