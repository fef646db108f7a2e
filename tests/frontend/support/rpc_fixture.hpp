#pragma once
// An Rpc connected to a fresh fake control service, and recorders of what a Reply or Stream
// delivers to the GUI thread.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <memory>
#include <vector>

#include "frontend/support/fake_cli_server.hpp"
#include "rpc/rpc.hpp"

namespace tavirin::rpc::testing {

class RpcTest : public ::testing::Test {
protected:
    test::FakeCliServer server;
    std::shared_ptr<Rpc> rpc = Rpc::create([this] { return server.port(); });
};

// Waits on the GUI thread, processing its events, for at most 5 s.
inline bool wait_gui(const std::function<bool()>& pred) {
    return QTest::qWaitFor(pred, 5000);
}

struct ReplyOutcome {
    int finished = 0;
    int failed = 0;
    QVariant msg;
    TaError error;
};

// Connects as a caller does (the functions hold the Reply) and starts it. `gone` expires once
// the Reply is destroyed, after which nothing more can be delivered.
inline std::shared_ptr<ReplyOutcome> run(std::shared_ptr<Reply> reply,
                                         std::weak_ptr<Reply>* gone = nullptr) {
    auto out = std::make_shared<ReplyOutcome>();
    if (gone) *gone = reply;
    QObject::connect(reply.get(), &Reply::finished, [reply, out](const QVariant& msg) {
        ++out->finished;
        out->msg = msg;
    });
    QObject::connect(reply.get(), &Reply::failed, [reply, out](const TaError& e) {
        ++out->failed;
        out->error = e;
    });
    reply->start();
    return out;
}

struct StreamOutcome {
    std::vector<QVariant> messages;
    int finished = 0;
    // Messages that arrived after `finished`.
    int late = 0;
};

inline std::shared_ptr<StreamOutcome> run(std::shared_ptr<Stream> stream,
                                          std::weak_ptr<Stream>* gone = nullptr) {
    auto out = std::make_shared<StreamOutcome>();
    if (gone) *gone = stream;
    QObject::connect(stream.get(), &Stream::message, [stream, out](const QVariant& msg) {
        if (out->finished) ++out->late;
        out->messages.push_back(msg);
    });
    QObject::connect(stream.get(), &Stream::finished, [stream, out] { ++out->finished; });
    stream->start();
    return out;
}

}  // namespace tavirin::rpc::testing
