#include "service/cli2/send_file_task.hpp"

#include "core/time.hpp"
#include "core/vocabulary_conv.hpp"
#include "service/api/send_file_to_peer.hpp"
#include "service/cli/transport.hpp"

namespace tavirin::service::cli2 {
namespace {

asio::awaitable<Result<void>> send_file(const Uri& uri, const std::shared_ptr<Storage>& storage,
                                        DeviceId device, std::uint16_t port) {
    auto os = storage->os_services();
    const UtcTime ts = UtcTime::now();
    const std::string name = co_await os->file_name(uri);
    if (auto plain = check_plain_file_name(name); !plain) co_return std::move(plain).error();

    OutgoingFile record;
    record.peer = device;
    record.name = name;
    record.sync_record = sync_record_now(SyncAction::Resume);
    record.ts = ts;
    record.uri = uri;
    const RecordId id = storage->add_outgoing(std::move(record));
    // A reused record takes only the uri above: the user's resume and a clean error follow.
    (void)storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Resume));
    (void)storage->swap_outgoing_error(id, std::nullopt);

    // The api2 paths leave the state alone: the background resumer takes the record up once
    // the device is connected.
    auto transport = cli::choose_transport(*storage, device);
    if (std::holds_alternative<cli::Api2Connected>(transport)) co_return Result<void>{};
    if (std::holds_alternative<cli::Api2Waiting>(transport)) {
        co_return TaError::user_friendly("sending will continue when connected");
    }
    if (auto* peer = std::get_if<cli::GrpcPeer>(&transport)) {
        auto sent = co_await api::send_file_to_peer(storage, cli2_chunk_size, uri,
                                                    std::move(peer->peer), port);
        co_return sent;
    }
    co_return TaError::user_friendly("not connected");
}

}  // namespace

asio::awaitable<void> send_file_task(Uri uri, std::shared_ptr<Storage> storage, ReplySender reply,
                                     std::uint64_t id, DeviceId device, std::uint16_t port) {
    auto sent = co_await send_file(uri, storage, device, port);
    ::cli2::Cli2Message answer;
    if (sent) {
        answer.mutable_send_file_rep();
    } else {
        answer = error_message(sent.error());
    }
    send_reply(reply, id, std::move(answer));
}

}  // namespace tavirin::service::cli2
