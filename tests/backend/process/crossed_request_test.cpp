// When the dials of two devices cross, each keeps one of the two control connections and closes
// the other. The background tasks start on the first connection filed, so a request of theirs
// may be in flight on the one this device then closes: it is asked again on the one kept, and
// the record it was for never ends with "connection lost".
#include <string>

#include "api2/connection.hpp"
#include "backend/process/background_fixture.hpp"
#include "process/tasks.hpp"
#include "process/transfer_resumers.hpp"

namespace tavirin::process::testing {
namespace {

using namespace std::chrono_literals;

enum class Requester { incoming_resume, text };

class CrossedRequestTest : public BackgroundTest, public ::testing::WithParamInterface<Requester> {
protected:
    // Files a control connection of the device that `by` dialled, and gives the device's end.
    Stream dialled(DialledBy by) {
        auto [ours, theirs] = tcp_pair();
        EXPECT_TRUE(storage->attach_connection(peer_id, "peer",
                                               {make_stream(ours), api2::testing::loopback, by}));
        return make_stream(theirs);
    }

    // A record whose task sends the device a request, and that task.
    void start_requester() {
        if (GetParam() == Requester::incoming_resume) {
            IncomingFile file;
            file.peer = peer_id;
            file.name = "f";
            file.ts = UtcTime::now();
            const RecordId id = storage->get_or_insert_incoming(file).first;
            (void)storage->merge_incoming_sync_record(
                id, SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Resume});
            start(transfer_incoming_files_paced(storage, 50ms));
        } else {
            TextMessage text;
            text.peer = peer_id;
            text.ts = UtcTime::now();
            text.direction = Direction::Outgoing;
            text.text = std::string("t");
            (void)storage->add_text(std::move(text));
            start(deliver_text_messages(storage));
        }
    }
    bool is_request(const api2::Msg& msg) const {
        return GetParam() == Requester::incoming_resume
                   ? msg.has_recv_task_req() && msg.recv_task_req().file_name() == "f"
                   : msg.has_send_message_req() && msg.send_message_req().text() == "t";
    }
    api2::Msg reply() const {
        api2::Msg msg;
        if (GetParam() == Requester::incoming_resume) {
            msg.mutable_recv_task_rep();
        } else {
            msg.mutable_send_message_rep();
        }
        return msg;
    }
    // The resume was taken and the record holds no error; the text was delivered.
    bool answered() const {
        if (GetParam() == Requester::incoming_resume) {
            return log.has("trace [transfer_incoming_files] resuming f succeeded");
        }
        const TextList texts = storage->subscribe_texts().get();
        return texts.size() == 1 &&
               texts.front().second.delivery_status == DeliveryStatus::Delivered;
    }
    std::optional<TaError> stored_error() const {
        if (GetParam() == Requester::text) return std::nullopt;
        return storage->subscribe_incoming().get().at(0).second.error;
    }
};

TEST_P(CrossedRequestTest, ARequestOnTheConnectionClosedForACrossingOneIsAskedAgainThere) {
    ASSERT_LT(own_id, peer_id) << "this device's own dial is the one both keep";
    Stream losing = dialled(DialledBy::peer);
    const auto losing_connection = connection_of(peer_id);
    start_requester();
    const api2::Msg asked = read(losing);
    ASSERT_TRUE(is_request(asked)) << asked.DebugString();
    // This device's own dial arrives while the request waits for its answer, and wins.
    Stream kept = dialled(DialledBy::this_device);
    ASSERT_TRUE(wait_until([&] { return losing_connection->is_closed(); }));
    const api2::Msg again = read(kept);
    EXPECT_TRUE(is_request(again)) << "asked again on the one kept: " << again.DebugString();
    if (is_request(again)) {
        answer(kept, again.id(), reply());
        EXPECT_TRUE(wait_until([&] { return answered(); }));
    }
    EXPECT_EQ(stored_error(), std::nullopt);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("connection lost"), std::string::npos) << line.text;
}

INSTANTIATE_TEST_SUITE_P(Requesters, CrossedRequestTest,
                         ::testing::Values(Requester::incoming_resume, Requester::text),
                         [](const auto& info) {
                             return info.param == Requester::text ? "text" : "incoming_resume";
                         });

}  // namespace
}  // namespace tavirin::process::testing
