// transfer_outgoing_files: starts a SendTask for every outgoing transfer marked to go on
// whose device is connected, at most max_open_sends of them open per device at once. A pass
// queues the device's transfers; one walk per device starts them in list order, each as soon
// as an open send of the device has ended, and takes up the device's transfers added while its
// sends are open without waiting for the next pass. The task claims the record (its state
// leaves Paused), so the next pass passes it over; a second task for a record still Paused is
// refused its claim.
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "api2/connection.hpp"
#include "async/children.hpp"
#include "async/select.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "core/record_identity.hpp"
#include "core/storage.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/record_filters.hpp"
#include "process/resume_passes.hpp"
#include "process/retry_backoff.hpp"
#include "process/tasks.hpp"
#include "process/transfer_resumers.hpp"
#include "transfer/api2_peer_link.hpp"
#include "transfer/limits.hpp"
#include "transfer/send_task.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::process {

namespace {

// A handle stays in the list until the device monitor withdraws it, a moment after its
// connection has closed: a request on it would only fail with "connection lost".
bool connection_live(const KnownDevice& device) {
    return device.connection && !device.connection->is_closed();
}

// The record under the id as it is now, when it is the queued one and still to resume.
std::optional<OutgoingFile> still_to_resume(const Storage& storage, RecordId id,
                                            const OutgoingFile& copy) {
    OutgoingList now = storage.outgoing_by_id(id);
    if (now.empty() || !same_record(now.front().second, copy)) return std::nullopt;
    if (outgoing_to_resume(now).empty()) return std::nullopt;
    return std::move(now.front().second);
}

// A walk whose queue has run dry looks for transfers of its device added since at most this
// often, for as long as sends of the device are open; a pass would take them up only a period
// after the last one.
constexpr std::chrono::milliseconds rescan_gap{50};

// The open sends of each device and the transfers waiting to be started, shared by the passes
// and the walks.
class DeviceSends {
public:
    using Clock = std::chrono::steady_clock;

    DeviceSends(std::shared_ptr<Storage> storage, std::size_t open_limit, Clock::duration period)
        : storage_(std::move(storage)),
          open_limit_(open_limit),
          period_(period),
          backoff_(period, period * refused_retry_passes) {}

    // Queues the candidates of connected devices not queued yet, and starts a walk for each
    // device that has none.
    void queue(const OutgoingList& candidates, const std::vector<KnownDevice>& devices,
               async::Children& walks, const std::shared_ptr<DeviceSends>& self) {
        std::vector<DeviceId> to_walk;
        {
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            for (const auto& [id, record] : candidates) {
                const KnownDevice* device = device_for(devices, record.peer);
                if (device == nullptr || !backoff_.due(id, record, now)) continue;
                Waiting& waiting = of(record.peer);
                // The walk that starts it uses the connection as this pass saw it.
                waiting.device = *device;
                if (!waiting.queued.insert(id).second) continue;
                waiting.records.emplace_back(id, record);
                if (!waiting.walking) {
                    waiting.walking = true;
                    to_walk.push_back(record.peer);
                }
            }
        }
        for (DeviceId peer : to_walk) (void)walks.spawn(walk(self, peer));
    }

private:
    struct Waiting {
        explicit Waiting(std::size_t open_limit) : open(open_limit) {}
        async::Semaphore open;
        std::deque<OutgoingEntry> records;
        std::set<RecordId> queued;
        // When a walk last started each record, for a period: a record back to waiting that soon
        // waits for a pass.
        std::map<RecordId, Clock::time_point> started;
        KnownDevice device;
        bool walking = false;
    };

    Waiting& of(DeviceId peer) {
        auto found = waiting_.find(peer);
        if (found == waiting_.end()) found = waiting_.try_emplace(peer, open_limit_).first;
        return found->second;
    }

    // The next queued record of the device and the device as last seen, marked started.
    std::optional<std::pair<OutgoingEntry, KnownDevice>> next(DeviceId peer) {
        std::lock_guard lock(mutex_);
        Waiting& waiting = of(peer);
        if (waiting.records.empty()) return std::nullopt;
        OutgoingEntry entry = std::move(waiting.records.front());
        waiting.records.pop_front();
        waiting.queued.erase(entry.first);
        waiting.started[entry.first] = Clock::now();
        return std::make_pair(std::move(entry), waiting.device);
    }

    // Queues the device's transfers to resume that are neither queued nor started within the
    // last period; how many.
    std::size_t rescan(DeviceId peer, async::Watch<OutgoingList>::Receiver& outgoing) {
        OutgoingList ready;
        {
            auto ref = outgoing.borrow_and_update();
            ready = outgoing_to_resume(*ref);
        }
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        Waiting& waiting = of(peer);
        std::erase_if(waiting.started, [&](const auto& e) { return now - e.second >= period_; });
        std::size_t added = 0;
        for (auto& entry : ready) {
            if (entry.second.peer != peer || waiting.started.count(entry.first) ||
                !backoff_.due(entry.first, entry.second, now) ||
                !waiting.queued.insert(entry.first).second)
                continue;
            waiting.records.push_back(std::move(entry));
            ++added;
        }
        return added;
    }

    // Ends the walk unless something was queued meanwhile.
    bool finish(DeviceId peer) {
        std::lock_guard lock(mutex_);
        Waiting& waiting = of(peer);
        if (!waiting.records.empty()) return false;
        waiting.walking = false;
        waiting.started.clear();
        return true;
    }

    // Every queued record that was queued with this connection of the device goes: the next
    // pass queues them again with the device's new connection, if any.
    void drop_queue(DeviceId peer) {
        std::lock_guard lock(mutex_);
        Waiting& waiting = of(peer);
        waiting.records.clear();
        waiting.queued.clear();
        waiting.started.clear();
        waiting.walking = false;
    }

    // An attempt of the record, as it stands before the attempt touches it, starts now.
    void starting(RecordId id, const OutgoingFile& record) {
        std::lock_guard lock(mutex_);
        backoff_.started(id, record, Clock::now());
    }

    async::Semaphore open_of(DeviceId peer) {
        std::lock_guard lock(mutex_);
        return of(peer).open;
    }

    static asio::awaitable<void> run_holding(std::unique_ptr<transfer::SendTask> task,
                                             [[maybe_unused]] async::SemaphorePermit open) {
        co_await transfer::SendTask::run(std::move(task));
    }

    // Starts the device's queued transfers in order, each once fewer than the limit are open,
    // and those added while its sends run.
    static asio::awaitable<void> walk(std::shared_ptr<DeviceSends> self, DeviceId peer) {
        auto log = net::logger(process_log_target);
        async::Semaphore open = self->open_of(peer);
        auto outgoing = self->storage_->subscribe_outgoing();
        for (;;) {
            auto permit = co_await open.acquire();
            auto next = self->next(peer);
            if (!next) {
                if (self->rescan(peer, outgoing) > 0) continue;
                // Only this walk's own place is taken: no send of the device is open.
                if (open.available() + 1 >= self->open_limit_ && self->finish(peer)) co_return;
                permit.release();
                (void)co_await async::select(outgoing.changed(), async::sleep(self->period_));
                co_await async::sleep(rescan_gap);
                continue;
            }
            auto& [entry, device] = *next;
            if (!connection_live(device)) {
                self->drop_queue(peer);
                co_return;
            }
            // Queued a while ago: the record may be gone, paused, or its id taken by a new one.
            std::optional<OutgoingFile> record =
                still_to_resume(*self->storage_, entry.first, entry.second);
            if (!record) continue;
            log->trace("[transfer_outgoing_files] resume file {}", record->name);
            self->starting(entry.first, *record);
            // A silence that cut the last attempt is over for as long as this one runs; it
            // stores its own error if it fails.
            if (record->error)
                (void)self->storage_->set_outgoing_error_if_same(entry.first, *record,
                                                                 std::nullopt);
            auto task = std::make_unique<transfer::SendTask>(
                transfer::new_transfer_id(), entry.first, *record, Device{device.id, device.name},
                transfer::Api2PeerLink::of(device, self->storage_->peer_sockets()), self->storage_);
            async::spawn(run_holding(std::move(task), std::move(permit))).detach();
        }
    }

    std::shared_ptr<Storage> storage_;
    std::size_t open_limit_;
    Clock::duration period_;
    std::mutex mutex_;
    std::map<DeviceId, Waiting> waiting_;
    RetryBackoff backoff_;
};

}  // namespace

std::vector<KnownDevice> connected_devices(const std::vector<KnownDevice>& devices) {
    std::vector<KnownDevice> out;
    for (const KnownDevice& device : devices)
        if (connection_live(device)) out.push_back(device);
    return out;
}

const KnownDevice* device_for(const std::vector<KnownDevice>& devices, DeviceId peer) {
    for (const KnownDevice& device : devices)
        if (device.id == peer) return connection_live(device) ? &device : nullptr;
    return nullptr;
}

asio::awaitable<void> transfer_outgoing_files_paced(std::shared_ptr<Storage> storage,
                                                    std::chrono::steady_clock::duration period) {
    auto sends = std::make_shared<DeviceSends>(storage, transfer::max_open_sends, period);
    async::Children walks;
    auto pass = [sends, &walks](OutgoingList candidates,
                                std::vector<KnownDevice> devices) -> asio::awaitable<void> {
        sends->queue(candidates, devices, walks, sends);
        co_return;
    };
    co_await resume_passes<OutgoingList>(storage->subscribe_outgoing(),
                                         storage->subscribe_devices(), period, outgoing_to_resume,
                                         pass);
}

asio::awaitable<void> transfer_outgoing_files(std::shared_ptr<Storage> storage) {
    return transfer_outgoing_files_paced(std::move(storage), resume_period);
}

}  // namespace tavirin::process
