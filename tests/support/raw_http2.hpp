#pragma once
// A gRPC client that speaks HTTP/2 by hand, for what a gRPC library would not do: it sends a
// request message only as far as it is told (all but its last byte, a trickle), and it
// acknowledges the server's settings only when asked to, so it may open several calls on one
// connection before it has taken the server's limit. It keeps to the flow-control windows the
// server grants and answers its pings. Request bytes are 'x' after the gRPC prefix.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavirin::test_support {

class RawHttp2Client {
public:
    using Clock = std::chrono::steady_clock;

    // Takes over `fd`, a TCP connection to the server, and sends the preface and settings.
    RawHttp2Client(int fd, bool acknowledge) : fd_(fd), acknowledge_(acknowledge) {
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        out_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(settings, 0, 0, "");
    }
    ~RawHttp2Client() { ::close(fd_); }
    RawHttp2Client(const RawHttp2Client&) = delete;
    RawHttp2Client& operator=(const RawHttp2Client&) = delete;

    // Opens a call of `path` whose one request message has `message_len` bytes; its stream id.
    // Nothing of the message goes before allow().
    std::uint32_t open(std::string_view path, std::uint32_t message_len) {
        const std::uint32_t id = next_stream_;
        next_stream_ += 2;
        Call& call = calls_[id];
        call.message_len = message_len;
        call.window = initial_window_;
        const std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                                  literal(":path", path) + literal(":authority", "peer") +
                                  literal("content-type", "application/grpc") +
                                  literal("te", "trailers");
        out_ += frame(headers, end_headers, id, block);
        return id;
    }
    // Lets `bytes` more of the call's request go, its 5-byte prefix counted, never past the
    // message's end.
    void allow(std::uint32_t stream, std::size_t bytes) {
        Call& call = calls_.at(stream);
        call.due = std::min(call.due + bytes, 5 + std::size_t(call.message_len));
    }

    // Cancels the call, as a client that gives up on it does; the connection stays.
    void cancel(std::uint32_t stream) {
        const char cancel_code[4] = {0, 0, 0, 8};
        out_ += frame(rst_stream, 0, stream, std::string_view(cancel_code, 4));
        end(stream);
    }

    // Sends what the windows allow and takes what came, waiting for the connection at most
    // `wait`; false once the connection has closed.
    bool step(std::chrono::milliseconds wait) {
        if (closed_) return false;
        fill();
        flush();
        pollfd p{fd_, short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, int(wait.count())) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
            read();
        return !closed_;
    }

    bool closed() const { return closed_; }
    // Whether the server's settings came, and the calls per connection they allow, if they say.
    bool settings_seen() const { return settings_seen_; }
    std::optional<std::uint32_t> call_limit() const { return call_limit_; }
    // Calls opened and not yet ended.
    std::size_t open_calls() const {
        return std::size_t(std::count_if(calls_.begin(), calls_.end(),
                                         [](const auto& call) { return !call.second.ended; }));
    }
    // The request bytes sent of a call, its prefix counted, and when the last of them went.
    std::size_t sent(std::uint32_t stream) const { return calls_.at(stream).sent; }
    std::optional<Clock::time_point> last_bytes(std::uint32_t stream) const {
        return calls_.at(stream).last_bytes;
    }
    // When the server ended the call (its trailers, a reset, or the connection's close).
    std::optional<Clock::time_point> ended(std::uint32_t stream) const {
        return calls_.at(stream).ended;
    }

private:
    enum Type : std::uint8_t {
        data = 0,
        headers = 1,
        rst_stream = 3,
        settings = 4,
        ping = 6,
        window_update = 8,
    };
    static constexpr std::uint8_t end_stream = 0x1;
    static constexpr std::uint8_t ack = 0x1;
    static constexpr std::uint8_t end_headers = 0x4;
    static constexpr std::size_t max_frame = 16384;

    struct Call {
        std::uint32_t message_len = 0;
        std::size_t due = 0;
        std::size_t sent = 0;
        std::int64_t window = 0;
        std::optional<Clock::time_point> last_bytes;
        std::optional<Clock::time_point> ended;
    };

    static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                             std::string_view payload) {
        const auto n = payload.size();
        std::string f{char((n >> 16) & 0xff),
                      char((n >> 8) & 0xff),
                      char(n & 0xff),
                      char(type),
                      char(flags),
                      char((stream >> 24) & 0x7f),
                      char((stream >> 16) & 0xff),
                      char((stream >> 8) & 0xff),
                      char(stream & 0xff)};
        f += payload;
        return f;
    }
    // A header field as a literal without indexing or Huffman coding (names and values short).
    static std::string literal(std::string_view name, std::string_view value) {
        std::string field(1, '\0');
        field += char(name.size());
        field += name;
        field += char(value.size());
        field += value;
        return field;
    }
    static std::uint32_t be32(const char* p) {
        return (std::uint32_t(std::uint8_t(p[0])) << 24) |
               (std::uint32_t(std::uint8_t(p[1])) << 16) |
               (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
    }

    // DATA frames of the calls in turn, as far as the windows and a buffer's worth allow.
    void fill() {
        for (bool more = true; more && out_.size() < (256u << 10);) {
            more = false;
            for (auto& [id, call] : calls_) {
                const std::int64_t room = std::min(connection_window_, call.window);
                if (call.ended || call.sent >= call.due || room <= 0) continue;
                const std::size_t n =
                    std::min({max_frame, call.due - call.sent, std::size_t(room)});
                std::string payload(n, 'x');
                const char prefix[5] = {0, char(call.message_len >> 24),
                                        char(call.message_len >> 16), char(call.message_len >> 8),
                                        char(call.message_len)};
                for (std::size_t i = call.sent; i < 5 && i < call.sent + n; ++i)
                    payload[i - call.sent] = prefix[i];
                out_ += frame(data, 0, id, payload);
                call.sent += n;
                call.window -= std::int64_t(n);
                connection_window_ -= std::int64_t(n);
                call.last_bytes = Clock::now();
                more = true;
            }
        }
    }

    void flush() {
        while (!out_.empty()) {
            const auto put = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            if (put < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_all();
                return;
            }
            out_.erase(0, std::size_t(put));
        }
    }

    void read() {
        char buffer[65536];
        for (;;) {
            const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 ||
                (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                close_all();
                return;
            }
            if (got < 0) break;
            in_.append(buffer, std::size_t(got));
        }
        while (in_.size() >= 9) {
            const std::size_t len = (std::size_t(std::uint8_t(in_[0])) << 16) |
                                    (std::size_t(std::uint8_t(in_[1])) << 8) |
                                    std::size_t(std::uint8_t(in_[2]));
            if (in_.size() < 9 + len) break;
            handle(std::uint8_t(in_[3]), std::uint8_t(in_[4]), be32(in_.data() + 5) & 0x7fffffff,
                   std::string_view(in_).substr(9, len));
            in_.erase(0, 9 + len);
        }
    }

    void end(std::uint32_t stream) {
        const auto call = calls_.find(stream);
        if (call != calls_.end() && !call->second.ended) call->second.ended = Clock::now();
    }

    void handle(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                std::string_view payload) {
        switch (type) {
            case settings:
                if (flags & ack) break;
                for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
                    const auto setting =
                        (std::uint8_t(payload[i]) << 8) | std::uint8_t(payload[i + 1]);
                    const std::uint32_t value = be32(payload.data() + i + 2);
                    if (setting == 3) call_limit_ = value;  // MAX_CONCURRENT_STREAMS
                    // INITIAL_WINDOW_SIZE. The server holds a client to a larger window only
                    // once the client has acknowledged it.
                    if (setting == 4 && (acknowledge_ || value < initial_window_)) {
                        for (auto& [id, call] : calls_)
                            call.window += std::int64_t(value) - initial_window_;
                        initial_window_ = value;
                    }
                }
                settings_seen_ = true;
                if (acknowledge_) out_ += frame(settings, ack, 0, "");
                break;
            case window_update: {
                const std::int64_t increment = be32(payload.data()) & 0x7fffffff;
                if (stream == 0) {
                    connection_window_ += increment;
                } else if (const auto call = calls_.find(stream); call != calls_.end()) {
                    call->second.window += increment;
                }
                break;
            }
            case ping:
                if (!(flags & ack)) out_ += frame(ping, ack, 0, payload);
                break;
            case headers:
            case data:
                if (flags & end_stream) end(stream);
                break;
            case rst_stream:
                end(stream);
                break;
            default:
                break;
        }
    }

    void close_all() {
        closed_ = true;
        for (auto& [id, call] : calls_)
            if (!call.ended) call.ended = Clock::now();
    }

    const int fd_;
    const bool acknowledge_;
    std::string in_, out_;
    std::map<std::uint32_t, Call> calls_;
    std::uint32_t next_stream_ = 1;
    std::int64_t connection_window_ = 65535;
    std::int64_t initial_window_ = 65535;
    std::optional<std::uint32_t> call_limit_;
    bool settings_seen_ = false;
    std::atomic<bool> closed_{false};  // may be asked from another thread
};

}  // namespace tavirin::test_support
