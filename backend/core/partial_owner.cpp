/*
 * Ties the partial file of a name to the one incoming record whose bytes are in it. Two sources
 * decide: the stored records tell whose bytes lie there, and the in-memory claims tell who is
 * working on the name now. A caller claims first, then opens or removes while it keeps the claim;
 * opening and removing take no claim themselves. The folder is stored on the record at the first
 * open and cleared after removal.
 */
#include "core/partial_owner.hpp"

#include <cerrno>
#include <filesystem>

#include "core/partial_file.hpp"
#include "core/record_identity.hpp"
#include "core/ta_error.hpp"

namespace tavirin {

bool receive_finished(const IncomingFile& record) {
    return record.committed || record.sync_record.action == SyncAction::Complete;
}

bool holds_partial_file(const IncomingFile& record) {
    if (receive_finished(record)) return false;
    return record.transferred > 0 || record.status == TransferState::Progress;
}

bool partial_file_held_by_another(const Storage& storage, const IncomingFile& record) {
    auto incoming = storage.subscribe_incoming();
    auto list = incoming.borrow();
    for (const auto& [id, other] : *list) {
        // The record's own entry is skipped by identity, not by id, so the caller's copy may be
        // older than the stored one.
        if (other.name == record.name && !same_record(other, record) && holds_partial_file(other))
            return true;
    }
    return false;
}

Result<PartialFileClaim> claim_partial_file(Storage& storage, RecordId id,
                                            const IncomingFile& record) {
    const TaError taken = TaError::user_friendly("already exists");
    // Looked at before claiming too, so that another record's running receive is answered with
    // "already exists" rather than with the text for a claim that is taken.
    if (partial_file_held_by_another(storage, record)) return taken;
    std::optional<PartialReceiveClaim> claim =
        storage.partial_receives().claim(record.name, PartialHolder::of(record));
    if (!claim) return TaError::other(std::string(receive_running_text));
    // Returning here destroys the claim, which frees the name again.
    if (partial_file_held_by_another(storage, record)) return taken;
    // The record as it is now: its count is what its own attempts left.
    const IncomingList now = storage.incoming_by_id(id);
    // The entry under the id may be gone or belong to another record by now; either way the start
    // is Anew. For the same unfinished record, a count of 4096 gives Resume, and a count of 0
    // gives it only in Progress.
    const bool own = !now.empty() && same_record(now.front().second, record) &&
                     holds_partial_file(now.front().second);
    return PartialFileClaim{std::move(*claim), own ? PartialStart::Resume : PartialStart::Anew};
}

std::optional<PartialReceiveClaim> claim_partial_file_for_removal(Storage& storage,
                                                                  const IncomingFile& record) {
    // The claim must come before the look at the records: in the other order, another record's
    // attempt could begin and leave bytes between the two.
    auto claim =
        storage.partial_receives().claim_for_removal(record.name, PartialHolder::of(record));
    // Under the claim no other record's attempt runs: the counts seen now stay as they are.
    if (!claim || partial_file_held_by_another(storage, record)) return std::nullopt;
    return claim;
}

std::optional<Uri> partial_folder(const Storage& storage, RecordId id, const IncomingFile& record) {
    const IncomingList now = storage.incoming_by_id(id);
    // Refers into the list above or to the argument, so the list has to stay alive as long as this
    // is used. The stored entry is preferred because the caller's copy may lack a folder set
    // since.
    const IncomingFile& seen =
        !now.empty() && same_record(now.front().second, record) ? now.front().second : record;
    if (receive_finished(seen)) return std::nullopt;
    return seen.partial_dir;
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> open_partial_file(std::shared_ptr<Storage> storage,
                                                                   RecordId id, IncomingFile record,
                                                                   PartialStart start) {
    auto os = storage->os_services();
    const std::string partial = partial_file_name(record.name);
    std::optional<Uri> folder = partial_folder(*storage, id, record);
    Result<std::unique_ptr<OsFile>> opened = TaError::other("not opened");
    if (folder) {
        // The final name goes along so that the open can refuse it before anything is made.
        opened = co_await os->open_in_folder(*folder, partial, record.name);
    } else {
        opened = co_await os->open_in_downloads(partial, record.name);
    }
    if (!opened) co_return opened;
    // Stored only after a successful open, and before the cut, so that a failed cut still leaves
    // the record knowing where its file is. A failure to store it does not fail the open.
    if (!folder) {
        // The folder chosen now, as the open found it.
        const Uri opened_at = (*opened)->uri();
        // The pointer comes from the local Uri, which therefore has to outlive its use. A file at
        // /a/b/x gives the folder /a/b; without a path nothing is remembered.
        if (const std::string* path = opened_at.path()) {
            folder = Uri::from_path(std::filesystem::path(*path).parent_path().string());
            (void)storage->set_incoming_partial_dir_if_same(id, record, *folder);
        }
    }
    if (start == PartialStart::Resume) co_return opened;
    auto cut = co_await (*opened)->file().set_len(0);
    if (!cut) co_return std::move(cut).error();
    co_return opened;
}

asio::awaitable<Result<void>> remove_partial_file_in_its_folder(Storage& storage, RecordId id,
                                                                const IncomingFile& record) {
    auto os = storage.os_services();
    const std::optional<Uri> folder = partial_folder(storage, id, record);
    const std::string partial = partial_file_name(record.name);
    Result<void> removed;
    if (folder) {
        removed = co_await os->remove_in_folder(*folder, partial);
    } else {
        removed = co_await os->remove_in_downloads(partial);
    }
    // Nothing is left of it in that folder: the next receive of the record begins its partial
    // file where the downloads folder is then.
    if (removed || removed.error() == error_from_errno(ENOENT))
        (void)storage.set_incoming_partial_dir_if_same(id, record, std::nullopt);
    // The caller gets the removal's own outcome: a file that was not there is still reported as
    // ENOENT, although the folder was forgotten.
    co_return removed;
}

}  // namespace tavirin
