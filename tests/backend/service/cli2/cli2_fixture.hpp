#pragma once
// A Storage over the fake platform with the api2 link (so that devices can hold control
// connections), settings loaded, and an executor context whose replies the test reads.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/api2/storage_fixture.hpp"
#include "backend/service/api/log_capture.hpp"
#include "service/cli2/handle_task.hpp"

namespace tavirin::service::cli2::testing {

using api2::testing::wait_until;
using Message = ::cli2::Cli2Message;

inline const auto loopback = asio::ip::make_address("127.0.0.1");

// A command that names one transfer: `set` is the message's setter for it.
inline Message command(void (Message::*set)(std::uint64_t), std::uint64_t transfer) {
    Message m;
    (m.*set)(transfer);
    return m;
}

class Cli2Test : public api2::testing::StorageApi2Test {
protected:
    explicit Cli2Test(std::size_t capacity = 64) : queue_(async::make_queue<Cli2Task>(capacity)) {
        storage->set_own_id(1);
        storage->set_settings_loaded(true);
    }

    fakes::FakeOs& os() { return static_cast<fakes::FakeOs&>(*storage->os_services()); }

    void execute(std::optional<Message> message, std::uint64_t id = 1) {
        run(handle_task(Cli2Task{std::move(message), id}, context));
    }

    // The answers queued so far.
    std::vector<Cli2Task> answers() {
        std::vector<Cli2Task> out;
        while (auto task = queue_.second.try_pop()) out.push_back(std::move(*task));
        return out;
    }
    // The next answer, waiting for it up to a deadline.
    std::optional<Cli2Task> next_answer() {
        std::optional<Cli2Task> got;
        wait_until([&] { return (got = queue_.second.try_pop()).has_value(); });
        return got;
    }

    std::pair<ReplySender, async::QueueReceiver<Cli2Task>> queue_;
    Cli2Context context{queue_.first, storage};
};

inline std::string variant_name(const Cli2Task& task) {
    if (!task.message) return "None";
    const auto* field = task.message->GetDescriptor()->FindFieldByNumber(
        static_cast<int>(task.message->variant_case()));
    return field == nullptr ? "None" : field->name();
}

}  // namespace tavirin::service::cli2::testing
