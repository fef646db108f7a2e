// What goes to one device never waits for another device's answer: the tasks that ask each
// device in turn, against two devices played by the test over loopback.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "backend/process/background_fixture.hpp"
#include "process/tasks.hpp"
#include "process/transfer_resumers.hpp"

namespace tavirin::process::testing {
namespace {

using namespace std::chrono_literals;

class DeviceLanesTest : public BackgroundTest {
protected:
    void TearDown() override {
        std::filesystem::remove_all(folder);
        BackgroundTest::TearDown();
    }

public:
    // One record to or from the device, for each task of the table.

    void add_text(DeviceId to) {
        TextMessage message;
        message.peer = to;
        message.ts = UtcTime::now();
        message.direction = Direction::Outgoing;
        message.text = "hello";
        storage->add_text(std::move(message));
    }
    void add_incoming(DeviceId from) {
        IncomingFile file;
        file.peer = from;
        file.name = "in.txt";
        file.ts = UtcTime::now();
        const RecordId id = storage->get_or_insert_incoming(file).first;
        (void)storage->merge_incoming_sync_record(id, resume);
    }
    void add_outgoing(DeviceId to) {
        const auto path = folder / std::to_string(static_cast<std::uint64_t>(to));
        std::filesystem::create_directories(folder);
        std::ofstream(path) << "some bytes";
        OutgoingFile file;
        file.peer = to;
        file.name = "out.txt";
        file.uri = Uri::from_path(path.string());
        file.ts = UtcTime::now();
        const RecordId id = storage->add_outgoing(file);
        (void)storage->merge_outgoing_sync_record(id, resume);
    }

    const SyncRecord resume{UtcTime::now().truncated_to_millis(), SyncAction::Resume};
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tavirin-lanes-" + std::to_string(::getpid()));
};

// The first device takes its request and never answers (the wait for it lasts as long as bytes
// move on its link); the second device's request goes out all the same.
TEST_F(DeviceLanesTest, ASecondDevicesRequestGoesOutWhileTheFirstIsUnanswered) {
    struct Case {
        const char* name;
        void (DeviceLanesTest::*add)(DeviceId);
        std::function<asio::awaitable<void>(std::shared_ptr<Storage>)> task;
        api2::Msg::InnerCase request;
    };
    const Case cases[] = {
        {"texts", &DeviceLanesTest::add_text, deliver_text_messages, api2::Msg::kSendMessageReq},
        {"incoming resumes", &DeviceLanesTest::add_incoming,
         [](std::shared_ptr<Storage> s) { return transfer_incoming_files_paced(s, 50ms); },
         api2::Msg::kRecvTaskReq},
        {"outgoing resumes", &DeviceLanesTest::add_outgoing,
         [](std::shared_ptr<Storage> s) { return transfer_outgoing_files_paced(s, 50ms); },
         api2::Msg::kSendTaskReq},
    };
    DeviceId next = peer_id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceId slow = ++next;
        const DeviceId fast = ++next;
        // The slow device's record comes first in the list.
        (this->*c.add)(slow);
        (this->*c.add)(fast);
        Stream one = connect(slow, "slow");
        Stream two = connect(fast, "fast");
        auto task = async::spawn(rt(), c.task(storage));
        EXPECT_EQ(read(one).inner_case(), c.request);
        EXPECT_EQ(read(two, 3s).inner_case(), c.request)
            << "the second device waited for the first one's answer";
        task.abort();
        (void)task.wait();
    }
}

}  // namespace
}  // namespace tavirin::process::testing
