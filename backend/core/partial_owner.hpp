#pragma once
// Whose partial file it is. Its name comes from the file name alone (partial_file.hpp), so every
// device's record of a name finds the same file; but its bytes are those of one incoming record,
// the one whose attempts wrote them. Only that record's attempts measure, read, cut, write,
// commit or remove it: another device that offers the name learns nothing of it and changes
// nothing in it, and bytes that no record claims are shown to nobody.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/os_services.hpp"
#include "core/partial_receives.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"

namespace tavirin {

// Whether the record's transfer has ended here: a Complete sync record, or a commit of this run.
// Its count is its file's size then, not bytes of a partial file.
bool receive_finished(const IncomingFile& record);

// Whether the partial file of record.name holds bytes of `record`: the record is not finished,
// and its count says that bytes of it are there, or an attempt of it is writing them
// (Progress). A record whose count is 0 holds nothing, so that what lies under the partial name
// then (a receiver stopped before it saved its count) is nobody's.
bool holds_partial_file(const IncomingFile& record);

// Whether an incoming record other than `record` (another device's record of the name) holds
// the partial file of record.name.
bool partial_file_held_by_another(const Storage& storage, const IncomingFile& record);

enum class PartialStart {
    Resume,  // the record's own bytes: the attempt goes on from the file's length
    Anew,    // nobody's bytes: the attempt cuts the file to nothing before it looks at it
};

struct PartialFileClaim {
    PartialReceiveClaim claim;
    PartialStart start;
};

// Claims the partial file of record.name for an attempt of the incoming record `record` under
// `id`, before anything of the file is touched. UserFriendly "already exists" while another
// record holds the file, whatever the attempt would go on to send (looked at again under the
// claim: a receive that held the claim may have left bytes meanwhile); Other
// receive_running_text while another receive holds the claim of the name. Otherwise the claim,
// and whether the record's own bytes are there (Resume) or none (Anew).
Result<PartialFileClaim> claim_partial_file(Storage& storage, RecordId id,
                                            const IncomingFile& record);

// Claims the partial file of record.name for the removal of the incoming record `record`: the
// claim to hold while the file goes (no attempt opens it meanwhile), or none while the file is
// not this record's to remove: an attempt of another record holds its name, whatever that
// record's state and count show, or another record's bytes are in it.
std::optional<PartialReceiveClaim> claim_partial_file_for_removal(Storage& storage,
                                                                  const IncomingFile& record);

// The folder of the partial file of the incoming record `record` under `id` (as the entry under
// `id` shows it while it is still that record): where a receive began it, while the record is
// not finished. None when no receive began one: it is then begun in the downloads folder chosen
// now. A partial file stays in its folder until committed there (a rename, never a copy across
// file systems) or removed, so that a folder the user picks meanwhile leaves nothing behind.
std::optional<Uri> partial_folder(const Storage& storage, RecordId id, const IncomingFile& record);

// Opens the partial file of record.name in its folder (partial_folder), cut to nothing when
// `start` is Anew, and remembers on the record the folder where it opened.
asio::awaitable<Result<std::unique_ptr<OsFile>>> open_partial_file(std::shared_ptr<Storage> storage,
                                                                   RecordId id, IncomingFile record,
                                                                   PartialStart start);

// Removes the partial file of record.name from its folder (partial_folder); once it is gone
// from there, the record forgets that folder.
asio::awaitable<Result<void>> remove_partial_file_in_its_folder(Storage& storage, RecordId id,
                                                                const IncomingFile& record);

}  // namespace tavirin
