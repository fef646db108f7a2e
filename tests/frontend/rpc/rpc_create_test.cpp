/*
 * Tests how Rpc::create connects at start-up: its log lines, its disregard of proxy variables, and
 * the message box and exit code when the back end does not answer. Three helpers make that
 * visible: one captures the default logger, one is a port that accepts connections but stays mute,
 * and one closes the modal box from within its event loop. The helpers must exist before create()
 * is called, because a failed create() blocks in the box until something closes it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "frontend/support/rpc_fixture.hpp"
#include "rpc/rpc.hpp"

namespace tavirin::rpc::testing {
namespace {

// The default logger's lines, message text only, while it lives.
class LogLines {
public:
    LogLines() {
        // The sink already exists here, since its member initializer runs before the constructor's
        // body.
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        logger->set_level(spdlog::level::trace);
        logger->set_pattern("%v");
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
    }
    // Puts the earlier logger back, so later tests do not log into this object's sink.
    ~LogLines() { spdlog::set_default_logger(previous_); }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    std::shared_ptr<spdlog::logger> previous_;
};

std::vector<std::string> trimmed(std::vector<std::string> lines) {
    // The sink keeps each line with the line ending that the formatter appends, which differs
    // between platforms; the expected texts have none.
    for (auto& l : lines) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
}

TEST(RpcCreate, ConnectsToAServingBackEndAndLogsIt) {
    test::FakeCliServer server;
    LogLines log;
    auto rpc = Rpc::create([&] { return server.port(); });
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(trimmed(log.lines()),
              (std::vector<std::string>{"connecting to backend port " + port, "connected"}));
    auto out = run(rpc->faq({}));
    ASSERT_TRUE(wait_gui([&] { return out->finished == 1; }));
}

// A loopback port whose listener completes TCP handshakes but never speaks HTTP/2.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, so the system picks a free one; getsockname() below reads back
        // which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The calls run left to right and stop at the first failure: bind has to precede listen,
        // and the port is known only after bind.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // An ASSERT macro cannot be used in a constructor because it returns from the
            // function, so the failure is only recorded.
            ADD_FAILURE() << "no loopback listener";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Closes the modal box that a failed connection shows, from inside the box's own event loop,
// and keeps its text.
class BoxCloser {
public:
    BoxCloser() {
        // Nothing happens until an event loop runs. In these tests the first may be the box's own,
        // inside create().
        QTimer::singleShot(0, &context_, [this] { close(); });
    }
    const QString& shown() const { return shown_; }

private:
    void close() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            // The loop may run before the box is up, so this looks again every 10 ms until there
            // is one.
            QTimer::singleShot(10, &context_, [this] { close(); });
            return;
        }
        shown_ = box->text();
        // Ends the box's event loop, which lets the blocked create() go on. The text was read
        // before this, while the box surely existed.
        box->done(QMessageBox::Ok);
    }
    QString shown_;
    // Pending retries end with the closer.
    QObject context_;
};

TEST(RpcCreate, IgnoresTheHttpProxyOfTheEnvironment) {
    test::FakeCliServer server;
    // A proxy that refuses every connection: a channel that used it would never be ready.
    std::uint16_t dead_port = 0;
    {
        // The listener closes at the end of this block, so connections to its port are refused
        // from then on.
        SilentListener released;
        dead_port = released.port();
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port);
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("grpc_proxy", proxy.c_str(), 1);
    // If the proxy were used after all, the box would appear; closing it turns a hang into a
    // failed check on its text.
    BoxCloser closer;
    auto rpc = Rpc::create([&] { return server.port(); });
    ::unsetenv("http_proxy");
    ::unsetenv("grpc_proxy");
    EXPECT_TRUE(closer.shown().isEmpty()) << closer.shown().toStdString();
    auto out = run(rpc->faq({}));
    ASSERT_TRUE(wait_gui([&] { return out->finished == 1; }));
}

TEST(RpcCreate, UnreachableBackEndShowsTheBoxAndEndsWithStatusOne) {
    SilentListener listener;
    LogLines log;
    BoxCloser closer;

    // Returns only once the closer has shut the box; until then the box's event loop keeps this
    // call busy.
    auto rpc = Rpc::create([&] { return listener.port(); });
    EXPECT_NE(rpc, nullptr);
    EXPECT_EQ(closer.shown(),
              QString("Failed to connect to backend, aborting. Ensure port %1 is free and "
                      "try again.")
                  .arg(listener.port()));
    EXPECT_EQ(trimmed(log.lines()), (std::vector<std::string>{"connecting to backend port " +
                                                              std::to_string(listener.port())}));
    // A guard against a quit that never comes; the queued exit(1) runs first.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
    // The exit code tells the cases apart: 1 comes from the exit that create() queued, 99 from the
    // guard.
    EXPECT_EQ(QApplication::exec(), 1);
}

}  // namespace
}  // namespace tavirin::rpc::testing
