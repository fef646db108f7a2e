#pragma once
// A received file never replaces a file of its name in the downloads folder, and a peer learns
// nothing of a file there that its transfer did not write.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "core/os_services.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"

namespace tavirin {

// Looks at the transfer's own name (record.name) in the downloads folder at the start of an
// attempt of the incoming record `record` under `id`, before any byte flows. Free: no file
// (nullptr). Taken by the very file this transfer's own commit wrote (the record under `id` is
// still `record`, and the file opened for reading without following a link is, by its device,
// inode, size and time, the file remembered in `committed`, or, once the record that commit
// completed has gone, the file this run's commit of record.peer's transfer of the name wrote,
// as Storage::committed_files remembers it), of exactly `size` bytes: that file, compared
// before anything of it is read. The commit's answer may never have reached the sender (the
// connection or the call ended while the file took its name, and the sender may come back
// long after); the attempt then only
// compares the file with the sender's hash, never writes it, and records the transfer Complete when
// they agree. Taken in any other way: UserFriendly "already exists" at once, without opening what
// has the name, so that nothing of a file the transfer did not write (its length, its bytes, a
// hash) reaches the peer. Whenever the name is taken, the partial file an earlier attempt left
// goes: it could never be committed. A failed look answers its own error.
asio::awaitable<Result<std::unique_ptr<OsFile>>> open_taken_name(Storage& storage, RecordId id,
                                                                 const IncomingFile& record,
                                                                 std::uint64_t size);

// Gives the partial file `partial` its own name record.name (failing with "already exists" when
// that name is taken) and then records the commit, and `file` (the partial file's identity,
// taken through the open file once its last byte is written) as the file it wrote, on the
// incoming record `record` under `id` (Storage::complete_incoming_commit), only while that id
// still holds that record: one that the user removed meanwhile may have left its id to a new
// record, which the commit leaves as it is. It runs as a task of its own: the rename is a job
// that no caller can call back once begun, so the task sees it to its end and records its
// success whatever became of the receive that started it (a lost select, an ended call), and
// the file as the one this run committed for record.peer's transfer of the name. The
// receive awaits the task, and lets go of the partial file and its claim only after it.
async::Task<Result<void>> start_commit(std::shared_ptr<Storage> storage, RecordId id,
                                       IncomingFile record, Uri partial, FileIdentity file);

}  // namespace tavirin
