#include "api2/motors.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api2/frame.hpp"
#include "api2/log.hpp"
#include "api2/on_exit.hpp"
#include "async/select.hpp"
#include "core/proto_debug.hpp"

namespace tavirin::api2 {

namespace {

// The most of a frame written before its progress is told: a large frame over a slow link
// shows that it moves.
constexpr std::size_t frame_write_step = 64 * 1024;

// Writes the frame of `msg` in steps, each told to `progress`, then tells that it is whole.
// Nothing is written when the message cannot be framed.
asio::awaitable<std::optional<FrameError>> write_frame(StreamWriter& writer, const Msg& msg,
                                                       WriteProgress& progress) {
    std::vector<std::uint8_t> frame;
    if (auto refused = encode_frame(msg, frame)) co_return refused;
    for (std::size_t at = 0; at < frame.size();) {
        const std::size_t step = std::min(frame_write_step, frame.size() - at);
        if (auto ec = co_await writer.write_all(asio::buffer(frame.data() + at, step))) {
            co_return FrameError::from_io(ec);
        }
        progress.wrote(step);
        at += step;
    }
    progress.frame_written(msg.id());
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> writer_motor(asio::ip::address peer, StreamWriter writer,
                                   MsgReceiver outgoing, async::Watch<bool>::Receiver stop,
                                   std::shared_ptr<WriteProgress> progress) {
    const std::string who = peer.to_string();
    log().trace("[writer_motor][{}] starting", who);
    std::optional<MsgReceiver> messages(std::move(outgoing));
    std::optional<async::Watch<bool>::Receiver> stopped(std::move(stop));
    std::optional<StreamWriter> out(std::move(writer));
    progress->set_stream(out->stream());
    OnExit on_exit([&] {
        log().trace("[writer_motor][{}] terminating", who);
        progress->set_stream(nullptr);
        messages.reset();
        stopped.reset();
        out.reset();  // shuts our sending direction: the peer reads the end of the stream
    });

    for (;;) {
        auto next = co_await async::select(messages->recv(), stopped->changed());
        // Any change of the stop signal ends the writer, and so does its loss.
        if (next.index() == 1) break;
        auto received = std::move(std::get<0>(next));
        // A lag ends the connection: the messages still queued are not sent.
        if (!received.ok()) break;
        if (log().should_log(spdlog::level::trace)) {
            log().trace("[writer_motor][{}] message {}", who, debug_form(*received));
        }
        // The stop signal is not watched during a write; an abort still ends it.
        if (auto failed = co_await write_frame(*out, *received, *progress)) {
            log().error("[writer_motor][{}] error, {}", who, failed->text());
            // A message too long for a frame was not written at all: the connection is
            // whole, and ending it would only make the peer drop and redial.
            if (failed->kind() == FrameError::Kind::InvalidData) continue;
            break;
        }
    }
}

asio::awaitable<void> reader_motor(asio::ip::address peer, StreamReader reader, MsgInboxes incoming,
                                   async::Watch<bool> closed, async::Watch<bool>::Receiver stop,
                                   async::AbortHandle writer, FrameBudget frames) {
    const std::string who = peer.to_string();
    log().trace("[reader_motor][{}] starting", who);
    std::optional<async::Watch<bool>> closed_signal(std::move(closed));
    std::optional<async::AbortHandle> writer_task(std::move(writer));
    std::optional<StreamReader> in(std::move(reader));
    std::optional<async::Watch<bool>::Receiver> stopped(std::move(stop));
    std::optional<MsgInboxes> messages(std::move(incoming));
    OnExit on_exit([&] {
        writer_task->abort();
        closed_signal->send_replace(true);  // stored even when nobody watches
        log().trace("[reader_motor][{}] terminating", who);
        closed_signal.reset();
        writer_task.reset();
        in.reset();
        stopped.reset();
        messages.reset();
    });

    for (;;) {
        auto next = co_await async::select(recv_msg(*in, frames), stopped->changed());
        if (next.index() == 1) {
            log().trace("[reader_motor][{}] received close signal", who);
            break;
        }
        auto frame = std::move(std::get<0>(next));
        // End of stream, a bad, late or given-up frame or a socket error: the connection is
        // over, and the reason is all that tells a cut from a peer that said goodbye.
        if (!frame) {
            log().trace("[reader_motor][{}] ended, {}", who, frame.error().text());
            break;
        }
        if (log().should_log(spdlog::level::trace)) {
            log().trace("[reader_motor][{}] message, {}", who, debug_form(*frame));
        }
        auto held = std::move(frame.held());
        // A message that nobody asked for is dropped. A handler's full inbox holds the next
        // read back: the peer waits in its own stream, and no request is lost.
        auto delivered =
            co_await async::select(messages->send_tracked(std::move(*frame)), stopped->changed());
        if (delivered.index() == 1) {
            log().trace("[reader_motor][{}] received close signal", who);
            break;
        }
        const auto sent = std::get<0>(delivered);
        if (!held || !sent) continue;
        // A large message keeps its bytes in the frame budget until no inbox holds it any
        // more, and the next frame waits for that: a peer cannot queue more of them than the
        // device handles, whatever it sends. Past the time limit the connection ends.
        const auto limit = frames.limits().silence_limit;
        auto waited =
            co_await async::select(messages->taken(*sent), stopped->changed(), async::sleep(limit));
        if (waited.index() == 0) continue;
        if (waited.index() == 1) {
            log().trace("[reader_motor][{}] received close signal", who);
        } else {
            log().error("[reader_motor][{}] a large message was not handled within {} s", who,
                        std::chrono::duration<double>(limit).count());
        }
        break;
    }
}

std::shared_ptr<Api2Connection> spawn_motors(const async::Handle& runtime, asio::ip::address peer,
                                             StreamWriter writer, MsgReceiver outgoing,
                                             StreamReader reader, MsgInboxes incoming,
                                             FrameBudget frames) {
    async::Watch<bool> stop(false);
    async::Watch<bool> closed(false);
    auto closed_rx = closed.subscribe();
    auto written = std::make_shared<WriteProgress>();
    auto writer_task = async::spawn(
        runtime,
        writer_motor(peer, std::move(writer), std::move(outgoing), stop.subscribe(), written));
    auto reader_task = async::spawn(
        runtime, reader_motor(peer, std::move(reader), std::move(incoming), std::move(closed),
                              stop.subscribe(), writer_task.abort_handle(), std::move(frames)));
    return std::make_shared<Api2Connection>(reader_task.abort_handle(), std::move(closed_rx),
                                            std::move(stop), peer, std::move(written));
}

}  // namespace tavirin::api2
