#pragma once
// A received file never replaces a file of its name in the downloads folder.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "core/os_services.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"

namespace tavirin {

// Looks at the transfer's own name in the downloads folder at the start of an attempt, before
// any byte flows. Free: no file (nullptr). Taken by a regular file of exactly `size` bytes:
// that file, opened for reading. It may be this transfer's own, committed by an earlier attempt
// whose answer never reached the sender (the connection or the call ended while the file took
// its name); the attempt then only compares it with the sender's hash, never writes it, and
// records the transfer Complete when they agree. Taken by anything else: UserFriendly "already
// exists". Whenever the name is taken, the partial file an earlier attempt left goes: it could
// never be committed. A failed look answers its own error.
asio::awaitable<Result<std::unique_ptr<OsFile>>> open_taken_name(Storage& storage,
                                                                 const std::string& name,
                                                                 std::uint64_t size);

// Gives the partial file `partial` its own name `name` (failing with "already exists" when
// that name is taken) and then records the incoming transfer `id` Complete. It runs as a task
// of its own: the rename is a job that no caller can call back once begun, so the task sees it
// to its end and records its success whatever became of the receive that started it (a lost
// select, an ended call). The receive awaits the task, and lets go of the partial file and
// its claim only after it.
async::Task<Result<void>> start_commit(std::shared_ptr<Storage> storage, RecordId id, Uri partial,
                                       std::string name);

}  // namespace tavirin
