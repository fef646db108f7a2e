// Texts past the store: deliver_text_messages sends each outgoing text not yet delivered to
// its connected device and marks it Delivered on the answer, both only while the text under
// the id is still the one the pass copied. Each device's texts go in a lane of their own, so a
// text never waits for another device's link, and in the order written, one after another: a
// text the device did not take holds the later ones until it is taken or given up. A text the
// device refused only for now (its texts were full, or no answer came) is tried again after a
// pause, longer each time, while nothing else brings a pass: the device's user never sends it
// again by hand. A text the device can never take is given up and not sent again: its error is
// logged once. copy_messages hands each incoming text not yet copied to the clipboard, in the
// order they came, and marks it copied, also when that failed.
//
// The list's order is not the order written (its publications follow the map's order), so both
// put their texts in the order of their ids: a run gives ids out in ascending order, each new
// one above every id loaded or given out before, and the saved texts keep theirs.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/record_identity.hpp"
#include "core/storage.hpp"
#include "core/ta_error.hpp"
#include "core/text_budget.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/log.hpp"
#include "process/api2_request.hpp"
#include "process/device_lanes.hpp"
#include "process/log_target.hpp"
#include "process/network_interfaces.hpp"
#include "process/record_filters.hpp"
#include "process/tasks.hpp"
#include "process/transfer_resumers.hpp"

namespace tavirin::process {
namespace {

asio::awaitable<Result<void>> deliver(const KnownDevice& device, const TextMessage& text) {
    api2::Msg request;
    auto* req = request.mutable_send_message_req();
    req->mutable_ts()->set_inner(timestamp_millis(text.ts));
    req->set_text(text.text.str());
    // Bound first: g++ 12 cannot take a braced list inside a co_await expression.
    api2::AnswerKinds kinds{api2::Msg::kSendMessageRep};
    auto answer = co_await request_device(device, std::move(request), std::move(kinds));
    if (!answer) co_return answer.error();
    co_return Result<void>{};
}

// A device whose texts were full, or a request that got no answer: the same text may well be
// taken a little later.
bool refused_for_now(const TaError& error) {
    return error == TaError::user_friendly(texts_full_text) ||
           error == TaError::user_friendly("connection lost");
}

// A text longer than its device takes at all: sent again, it would be refused again.
bool refused_for_good(const TaError& error) {
    return error == TaError::user_friendly(text_never_fits_text);
}

// The texts refused for good, as the pass copied them: no lane sends them again. One that went
// from the list goes from here too. Shared by the lanes, and kept while they come and go.
class GivenUp {
public:
    bool holds(RecordId id, const TextMessage& text) const {
        std::lock_guard lock(mutex_);
        auto it = texts_.find(id);
        return it != texts_.end() && same_record(it->second, text);
    }
    void add(RecordId id, const TextMessage& text) {
        std::lock_guard lock(mutex_);
        texts_.insert_or_assign(id, text);
    }
    void keep_only(const TextList& candidates) {
        std::lock_guard lock(mutex_);
        std::erase_if(texts_, [&](const auto& entry) {
            return std::none_of(candidates.begin(), candidates.end(), [&](const auto& candidate) {
                return candidate.first == entry.first &&
                       same_record(candidate.second, entry.second);
            });
        });
    }

private:
    mutable std::mutex mutex_;
    std::map<RecordId, TextMessage> texts_;  // the copies share the texts' bytes
};

// The pauses before a refused text is tried again, as other restarts grow theirs.
const MonitorBackoff text_retry{};

bool still_to_deliver(const Storage& storage, RecordId id, const TextMessage& copy) {
    const TextList now = storage.text_by_id(id);
    return !now.empty() && same_record(now.front().second, copy) &&
           now.front().second.delivery_status == DeliveryStatus::NotDelivered;
}

// The texts in the order they were written, or came.
void in_written_order(TextList& texts) {
    std::ranges::sort(texts, {}, &TextEntry::first);
}

// The texts still to deliver, but those given up.
auto to_deliver(std::shared_ptr<GivenUp> given_up) {
    return [given_up](const TextList& list) {
        TextList candidates = texts_to_deliver(list);
        given_up->keep_only(candidates);
        std::erase_if(candidates, [&](const auto& entry) {
            return given_up->holds(entry.first, entry.second);
        });
        return candidates;
    };
}

// One device's texts in the order written, one request at a time; a pass ends at the first text
// that was not taken and not given up. A pass that a text was refused in for now is followed by
// another after a pause, or at a change if that comes first; the pause grows each time it runs
// out. A text refused otherwise waits for the next change.
asio::awaitable<void> deliver_to_device(std::shared_ptr<Storage> storage,
                                        std::shared_ptr<GivenUp> given_up, DeviceLanes::Lane lane) {
    using Clock = std::chrono::steady_clock;
    auto log = net::logger(process_log_target);
    auto pass = [storage, given_up, log, retry_pause = text_retry.first,
                 retry_due = std::optional<Clock::time_point>()](
                    TextList candidates, std::vector<KnownDevice> connected) mutable
        -> asio::awaitable<std::optional<Clock::duration>> {
        if (retry_due && Clock::now() >= *retry_due)
            retry_pause = next_backoff(retry_pause, text_retry);
        retry_due.reset();
        bool retry = false;
        in_written_order(candidates);
        for (auto& [id, text] : candidates) {
            if (given_up->holds(id, text)) continue;
            const KnownDevice* device = device_for(connected, text.peer);
            if (device == nullptr) continue;
            // An earlier request of this pass may have waited long: the text may be gone, or
            // its id taken by a new text.
            if (!still_to_deliver(*storage, id, text)) continue;
            auto delivered = co_await deliver(*device, text);
            if (delivered) {
                (void)storage->mark_text_delivered_if_same(id, text);
                continue;
            }
            log->error("failed to deliver text message, {}", error_debug(delivered.error()));
            if (refused_for_good(delivered.error())) {
                given_up->add(id, text);
                continue;
            }
            // Sent later, it would arrive after the texts written after it.
            retry = refused_for_now(delivered.error());
            break;
        }
        if (!retry) {
            retry_pause = text_retry.first;
            co_return std::nullopt;
        }
        retry_due = Clock::now() + retry_pause;
        co_return retry_pause;
    };
    auto texts = storage->subscribe_texts();
    auto devices = storage->subscribe_devices();
    const auto wanted = to_deliver(given_up);
    co_await lane_passes<TextList>(std::move(lane), std::move(texts), std::move(devices), wanted,
                                   std::move(pass));
}

}  // namespace

asio::awaitable<void> deliver_text_messages(std::shared_ptr<Storage> storage) {
    auto given_up = std::make_shared<GivenUp>();
    DeviceLanes lanes([storage, given_up](DeviceLanes::Lane lane) {
        return deliver_to_device(storage, given_up, std::move(lane));
    });
    auto texts = storage->subscribe_texts();
    auto devices = storage->subscribe_devices();
    const auto wanted = to_deliver(given_up);
    co_await lanes.follow<TextList>(std::move(texts), std::move(devices), wanted);
}

asio::awaitable<void> copy_messages(std::shared_ptr<Storage> storage) {
    auto log = net::logger(process_log_target);
    const std::shared_ptr<OsServices> os = storage->os_services();
    auto texts = storage->subscribe_texts();
    for (;;) {
        TextList candidates;
        {
            auto ref = texts.borrow_and_update();
            candidates = texts_to_copy(*ref);
        }
        // The clipboard ends on the last text that came.
        in_written_order(candidates);
        for (auto& [id, text] : candidates) {
            auto copied = co_await os->copy_to_clipboard(text.text.str());
            if (!copied)
                log->error("failed to copy to clipboard, {}", error_display(copied.error()));
            // Marked in both cases: a text goes to the clipboard at most once.
            storage->mark_text_copied(id);
        }
        const bool more = co_await texts.changed();
        if (!more) co_return;
    }
}

}  // namespace tavirin::process
