#pragma once
// ReplyStream: the replies of a server-streaming call, produced one at a time on demand.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

namespace tavirin::service::cli {

class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    // The encoded next reply, asked for only after the previous one was written; nothing once
    // the stream has ended. Dropping the stream ends it wherever it stands.
    virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

}  // namespace tavirin::service::cli
