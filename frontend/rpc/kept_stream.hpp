#pragma once
// A stream the window keeps for its whole life. When it fails on the way (StreamEnd::failed: a
// message the channel could not take, a fault in between) the failure is logged and the stream
// is opened again after a short pause; the state flows send their whole state first, so nothing
// is lost. The other ends (the back end gone, a refusal) go to the owner. Dropping it cancels
// the stream.

#include <QObject>
#include <QVariant>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "rpc/stream.hpp"

namespace tavirin::rpc {

class KeptStream : public QObject {
    Q_OBJECT

public:
    using Open = std::function<std::shared_ptr<Stream>()>;
    // The message is the listener's to take (see Stream::message).
    using OnMessage = std::function<void(QVariant&)>;
    using OnEnd = std::function<void(StreamEnd)>;

    // Waits between a failure and the next opening, so that a stream failing at once every time
    // cannot spin.
    static constexpr std::chrono::milliseconds reopen_pause{500};

    // `what` names the stream in the log. Nothing is opened before `start`.
    KeptStream(std::string what, Open open, OnMessage on_message, OnEnd on_end,
               QObject* parent = nullptr);
    ~KeptStream() override;

    // Once.
    void start();

private:
    void open_stream();
    void on_finished(const Stream& stream);

    std::string what_;
    Open open_;
    OnMessage on_message_;
    OnEnd on_end_;
    std::shared_ptr<Stream> stream_;
};

}  // namespace tavirin::rpc
