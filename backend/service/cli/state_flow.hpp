#pragma once
// StateFlow: the stream behind every *StateFlow method. It sends the current value at once,
// then a fresh snapshot after each change of the values it follows, until the stop signal.
//
// It keeps no queue: a reply is built only when the call asks for one, from the values current
// at that moment, so changes made meanwhile merge into one reply (and the same content may go
// out twice in a row). The exit trace is written once when a stream that has begun ends, however
// it ends; a stream dropped before its first reply writes nothing.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "async/select.hpp"
#include "async/signal.hpp"
#include "core/proto_codec.hpp"
#include "core/storage.hpp"
#include "net/log.hpp"
#include "service/cli/cli_service.hpp"
#include "service/cli/reply_stream.hpp"

namespace tavirin::service::cli {

// `build(receivers...)` -> the reply message, read from the receivers' current values.
template <class Build, class... Receivers>
class StateFlow final : public ReplyStream {
public:
    StateFlow(std::shared_ptr<Storage> storage, std::string exit_trace, Build build,
              Receivers... receivers)
        : storage_(std::move(storage)),
          terminate_(storage_->terminate_signal()),
          exit_trace_(std::move(exit_trace)),
          build_(std::move(build)),
          receivers_(std::move(receivers)...) {}

    ~StateFlow() override {
        if (started_) net::logger(cli_log_target)->trace("{}", exit_trace_);
    }

    asio::awaitable<std::optional<std::string>> next() override {
        if (ended_) co_return std::nullopt;
        if (started_) {
            auto wait = std::apply(
                [this](auto&... receivers) {
                    return async::select(receivers.changed()..., terminate_.wait());
                },
                receivers_);
            const auto outcome = co_await std::move(wait);
            if (outcome.index() == sizeof...(Receivers) || !changed(outcome)) {
                ended_ = true;
                co_return std::nullopt;
            }
        }
        started_ = true;
        std::string bytes;
        encode(std::apply(build_, receivers_), bytes);
        co_return bytes;
    }

private:
    // Whether the change branch that won saw a change (false: its channel closed).
    template <class Outcome>
    static bool changed(const Outcome& outcome) {
        return changed_at(outcome, std::make_index_sequence<sizeof...(Receivers)>{});
    }
    template <class Outcome, std::size_t... Is>
    static bool changed_at(const Outcome& outcome, std::index_sequence<Is...>) {
        bool seen = false;
        ((outcome.index() == Is ? (void)(seen = std::get<Is>(outcome)) : (void)0), ...);
        return seen;
    }

    std::shared_ptr<Storage> storage_;
    async::Signal terminate_;
    std::string exit_trace_;
    Build build_;
    std::tuple<Receivers...> receivers_;
    bool started_ = false;
    bool ended_ = false;
};

template <class Build, class... Receivers>
std::unique_ptr<ReplyStream> make_state_flow(std::shared_ptr<Storage> storage,
                                             std::string exit_trace, Build build,
                                             Receivers... receivers) {
    return std::make_unique<StateFlow<Build, Receivers...>>(
        std::move(storage), std::move(exit_trace), std::move(build), std::move(receivers)...);
}

}  // namespace tavirin::service::cli
