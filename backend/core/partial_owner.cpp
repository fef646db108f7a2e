#include "core/partial_owner.hpp"

#include "core/partial_file.hpp"
#include "core/record_identity.hpp"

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
        if (other.name == record.name && !same_record(other, record) && holds_partial_file(other))
            return true;
    }
    return false;
}

Result<PartialFileClaim> claim_partial_file(Storage& storage, RecordId id,
                                            const IncomingFile& record) {
    const TaError taken = TaError::user_friendly("already exists");
    if (partial_file_held_by_another(storage, record)) return taken;
    std::optional<PartialReceiveClaim> claim =
        storage.partial_receives().claim(record.name, PartialHolder::of(record));
    if (!claim) return TaError::other("[2] canceled");
    if (partial_file_held_by_another(storage, record)) return taken;
    // The record as it is now: its count is what its own attempts left.
    const IncomingList now = storage.incoming_by_id(id);
    const bool own = !now.empty() && same_record(now.front().second, record) &&
                     holds_partial_file(now.front().second);
    return PartialFileClaim{std::move(*claim), own ? PartialStart::Resume : PartialStart::Anew};
}

std::optional<PartialReceiveClaim> claim_partial_file_for_removal(Storage& storage,
                                                                  const IncomingFile& record) {
    auto claim =
        storage.partial_receives().claim_for_removal(record.name, PartialHolder::of(record));
    // Under the claim no other record's attempt runs: the counts seen now stay as they are.
    if (!claim || partial_file_held_by_another(storage, record)) return std::nullopt;
    return claim;
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> open_partial_file(OsServices& os,
                                                                   const std::string& name,
                                                                   PartialStart start) {
    auto opened = co_await os.open_in_downloads(partial_file_name(name), name);
    if (!opened || start == PartialStart::Resume) co_return opened;
    auto cut = co_await (*opened)->file().set_len(0);
    if (!cut) co_return std::move(cut).error();
    co_return opened;
}

}  // namespace tavirin
