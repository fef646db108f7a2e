// transfer_incoming_files: asks the sender of every incoming transfer marked to go on to send
// it again (RecvTaskReq), one request at a time per device, each device in a lane of its own,
// and stores what the answer says, both only while the record under the id is still the one
// the pass copied.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/record_identity.hpp"
#include "core/records_debug.hpp"
#include "core/removed_by_sender.hpp"
#include "core/storage.hpp"
#include "core/ta_error.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/log.hpp"
#include "process/api2_request.hpp"
#include "process/device_lanes.hpp"
#include "process/log_target.hpp"
#include "process/record_filters.hpp"
#include "process/retry_backoff.hpp"
#include "process/tasks.hpp"
#include "process/transfer_resumers.hpp"

namespace tavirin::process {
namespace {

// Succeeded (no record), outdated (the sender's newer record) or failed.
using ResumeOutcome = Result<std::optional<SyncRecord>>;

asio::awaitable<ResumeOutcome> ask_sender(const KnownDevice& device, const IncomingFile& record) {
    api2::Msg request;
    auto* req = request.mutable_recv_task_req();
    req->set_file_name(record.name);
    *req->mutable_sync_record() = sync_record_to_proto(record.sync_record);
    // Bound first: g++ 12 cannot take a braced list inside a co_await expression.
    api2::AnswerKinds kinds{api2::Msg::kRecvTaskRep};
    auto answer = co_await request_device(device, std::move(request), std::move(kinds));
    if (!answer) co_return answer.error();
    const auto& rep = answer->recv_task_rep();
    if (!rep.has_newer_sync_record()) co_return std::optional<SyncRecord>();
    auto newer = sync_record_from_proto(rep.newer_sync_record());
    if (!newer) co_return newer.error();
    co_return std::optional<SyncRecord>(*newer);
}

// The record under the id as it is now, when it is the copied one and still to resume.
std::optional<IncomingFile> still_to_resume(const Storage& storage, RecordId id,
                                            const IncomingFile& copy) {
    IncomingList now = storage.incoming_by_id(id);
    if (now.empty() || !same_record(now.front().second, copy)) return std::nullopt;
    if (incoming_to_resume(now).empty()) return std::nullopt;
    return std::move(now.front().second);
}

// One device's incoming transfers in list order, one request at a time, a pass at least
// `period` after the last and again `period` later while any is still to resume.
asio::awaitable<void> resume_from_device(std::shared_ptr<Storage> storage,
                                         std::chrono::steady_clock::duration period,
                                         DeviceLanes::Lane lane) {
    auto log = net::logger(process_log_target);
    // The lane runs while any of its records is to resume, refused ones included: it keeps
    // what it knows of their refusals for as long as they wait.
    auto backoff = std::make_shared<RetryBackoff>(period, period * refused_retry_passes);
    auto pass = [storage, log, period, backoff](IncomingList candidates,
                                                std::vector<KnownDevice> devices)
        -> asio::awaitable<std::optional<std::chrono::steady_clock::duration>> {
        for (auto& [id, copy] : candidates) {
            const KnownDevice* device = device_for(devices, copy.peer);
            if (device == nullptr) continue;
            // An earlier request of this pass may have waited long: the record may be gone,
            // paused, or its id taken by a new record.
            std::optional<IncomingFile> current = still_to_resume(*storage, id, copy);
            if (!current) continue;
            const IncomingFile& record = *current;
            const auto now = std::chrono::steady_clock::now();
            if (!backoff->due(id, record, now)) continue;
            backoff->started(id, record, now);
            log->trace("[transfer_incoming_files] resume file {}", record.name);
            ResumeOutcome outcome = co_await ask_sender(*device, record);
            if (!outcome) {
                log->trace("[transfer_incoming_files] resuming {} failed, {}", record.name,
                           error_debug(outcome.error()));
                // A request that got no answer left the sender as it was: the record stays to
                // resume and is asked again while its device is connected, whichever side
                // closed the connection the request went over.
                if (outcome.error() != request_lost())
                    (void)storage->set_incoming_error_if_same(id, record,
                                                              as_incoming_error(outcome.error()));
            } else if (*outcome) {
                log->trace("[transfer_incoming_files] resuming outdated, new sync_record {}",
                           debug_string(**outcome));
                (void)storage->merge_incoming_sync_record_if_same(id, record, **outcome);
            } else {
                log->trace("[transfer_incoming_files] resuming {} succeeded", record.name);
            }
        }
        co_return period;
    };
    auto incoming = storage->subscribe_incoming();
    auto devices = storage->subscribe_devices();
    co_await lane_passes<IncomingList>(std::move(lane), std::move(incoming), std::move(devices),
                                       incoming_to_resume, std::move(pass), period);
}

}  // namespace

asio::awaitable<void> transfer_incoming_files_paced(std::shared_ptr<Storage> storage,
                                                    std::chrono::steady_clock::duration period) {
    DeviceLanes lanes([storage, period](DeviceLanes::Lane lane) {
        return resume_from_device(storage, period, std::move(lane));
    });
    auto incoming = storage->subscribe_incoming();
    auto devices = storage->subscribe_devices();
    co_await lanes.follow<IncomingList>(std::move(incoming), std::move(devices),
                                        incoming_to_resume);
}

asio::awaitable<void> transfer_incoming_files(std::shared_ptr<Storage> storage) {
    return transfer_incoming_files_paced(std::move(storage), resume_period);
}

}  // namespace tavirin::process
