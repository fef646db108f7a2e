// One control connection that carries the messages of many tasks and requests at once: each
// message reaches the task or handler it is for, however late that task runs.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "api2/message_id.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/vocabulary_conv.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer::testing {
namespace {

// A runtime whose one worker the test can hold: what runs on it waits until it is let go.
class HeldRuntime {
public:
    HeldRuntime() {
        asio::post(runtime_.handle().context(),
                   [gate = gate_.get_future().share()] { gate.wait(); });
    }
    ~HeldRuntime() {
        let_go();
        runtime_.shutdown();
    }
    async::Handle handle() const { return runtime_.handle(); }
    void let_go() {
        if (!let_go_) gate_.set_value();
        let_go_ = true;
    }

private:
    std::promise<void> gate_;
    bool let_go_ = false;
    async::Runtime runtime_{async::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
};

class CrowdedLink : public TwoDevices {
protected:
    Msg offer(const std::string& name) {
        Msg msg;
        msg.set_id(api2::next_message_id());
        auto* req = msg.mutable_send_task_req();
        *req->mutable_task_id() = id_to_proto(new_transfer_id());
        req->set_file_name(name);
        *req->mutable_sync_record() = sync_record_to_proto(sync_record_now(SyncAction::Resume));
        return msg;
    }

    // Starts a's send of `id` as the resumer does, but on `runtime`.
    void start_send_on(const async::Handle& runtime, RecordId id) {
        auto record = a->storage->outgoing_by_id(id).at(0).second;
        auto task = std::make_unique<SendTask>(new_transfer_id(), id, record, Device{b->id, "b"},
                                               link(*a, *b), a->storage, runtime);
        async::spawn(runtime, SendTask::run(std::move(task))).detach();
    }
};

// The send's task has subscribed but does not run while hundreds of messages of other tasks and
// new offers come in: it completes once it runs, and a answers every offer.
TEST_F(CrowdedLink, ATaskHeldBackWhileOthersTrafficPassesStillCompletes) {
    std::mutex answered_mutex;
    std::set<std::uint64_t> answered;
    auto answers = b->record.tap();
    auto count_answers = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto msg = co_await answers.recv();
            if (msg.closed()) co_return;
            if (!msg || !msg->has_send_task_rep()) continue;
            std::lock_guard lock(answered_mutex);
            answered.insert(msg->id());
        }
    };
    async::spawn(rt(), count_answers()).detach();

    HeldRuntime held;
    const RecordId id = add_outgoing("held.bin", source("held.bin", 3000));
    start_send_on(held.handle(), id);
    std::set<std::uint64_t> offered;
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0) {
            Msg msg = offer("offer-" + std::to_string(i));
            offered.insert(msg.id());
            arrives(*a, std::move(msg));
        } else {
            arrives(*a, task_envelope(new_transfer_id(), file_pos_msg(0)));
        }
    }
    held.let_go();

    EXPECT_TRUE(wait_until([&] { return completed(id, "held.bin"); }))
        << "error: " << error_debug(outgoing(id)->error.value_or(TaError::other("none")));
    EXPECT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(answered_mutex);
            return answered == offered;
        },
        std::chrono::seconds(20)));
    std::lock_guard lock(answered_mutex);
    EXPECT_EQ(answered.size(), offered.size());
}

}  // namespace
}  // namespace tavirin::transfer::testing
