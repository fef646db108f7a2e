#pragma once
// receive_file_impl: the receiving end of a file stream of the peer service.
//
// The caller must be a listed peer (by its address). The file grows under its partial name
// in the downloads folder; the sender learns where to continue from the partial file's length
// and its last bytes; at the end the whole partial file's XXH3 must match the sender's hash,
// and the file takes its own name. Every failure is an answer inside the stream.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "api.grpc.pb.h"
#include "core/open_receives.hpp"
#include "core/storage.hpp"

namespace tavirin::service::api {

// One item of the request stream: a message, a broken stream (its status), or the end
// (neither).
struct FileRequest {
    std::optional<::api::SendFileReq> message;
    std::optional<grpc::Status> error;
};

class FileRequests {
public:
    virtual ~FileRequests() = default;
    virtual asio::awaitable<FileRequest> next() = 0;
    // The next item, or nothing once the stream stalled for `limit`. Here that is no item within
    // it; a stream that sees its bytes arrive waits as long as they keep coming.
    virtual asio::awaitable<std::optional<FileRequest>> next_within(
        std::chrono::steady_clock::duration limit);
};

class FileAnswers {
public:
    virtual ~FileAnswers() = default;
    // False once the call has ended.
    virtual asio::awaitable<bool> send(::api::SendFileRep answer) = 0;
};

// Progress reaches Storage at most this often.
inline constexpr std::chrono::seconds receive_report_interval{1};
// The partial file is hashed in reads of this size.
inline constexpr std::size_t hash_read_len = 65536;

// Each receive holds a place of `open` (none: no bound) from its offer until it has let go of
// its partial file: an offer refused a place is answered "too many open receives" and makes no
// record, and a receive told to give up its place ends as one whose chunks stop.
// A request stream that stalls for `chunk_wait_limit` (see FileRequests::next_within) before its
// first message or while announced bytes are missing is treated as broken, as is one that
// offers an empty file and stalls before its hash; the wait for the hash after the last byte of
// a file that has bytes has no limit.
asio::awaitable<void> receive_file_impl(std::shared_ptr<Storage> storage, asio::ip::address caller,
                                        FileRequests& requests, FileAnswers& answers,
                                        std::uint64_t piece_size,
                                        std::chrono::steady_clock::duration chunk_wait_limit,
                                        std::shared_ptr<OpenReceives> open = nullptr);

// XXH3-64 of the whole file from offset 0, read through `file`.
asio::awaitable<Result<std::uint64_t>> file_hash(AsyncFile& file);

}  // namespace tavirin::service::api
