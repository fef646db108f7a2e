/*
 * Wraps a replaceable stream: messages pass to one callback, and each end is sorted into a timed
 * reopening or a call to the owner. First opening and reopening share one path, which connects
 * before it starts.
 */
#include "rpc/kept_stream.hpp"

#include <spdlog/spdlog.h>

#include <QTimer>

namespace tavirin::rpc {

KeptStream::KeptStream(std::string what, Open open, OnMessage on_message, OnEnd on_end,
                       QObject* parent)
    : QObject(parent),
      what_(std::move(what)),
      open_(std::move(open)),
      on_message_(std::move(on_message)),
      on_end_(std::move(on_end)) {}

KeptStream::~KeptStream() = default;

void KeptStream::start() {
    // An ended stream stays in `stream_`, so a later call opens nothing.
    if (!stream_) open_stream();
}

void KeptStream::open_stream() {
    // The ended stream goes here, never inside its own `finished`.
    stream_ = open_();
    Stream* opened = stream_.get();
    connect(opened, &Stream::message, this, [this](QVariant& msg) { on_message_(msg); });
    // A plain pointer: a shared one in the stream's own connection would keep it alive.
    connect(opened, &Stream::finished, this, [this, opened] { on_finished(*opened); });
    opened->start();
}

void KeptStream::on_finished(const Stream& stream) {
    const StreamEnd end = stream.end();
    if (end != StreamEnd::failed) {
        spdlog::trace("{} stream ended", what_);
        on_end_(end);
        return;
    }
    spdlog::error("{} stream failed ({} {}); opening it again", what_,
                  static_cast<int>(stream.status().error_code()), stream.status().error_message());
    // With `this` as context, the timer does nothing once this object is destroyed.
    QTimer::singleShot(reopen_pause, this, [this] { open_stream(); });
}

}  // namespace tavirin::rpc
