#pragma once
// PartialReceives: the partial files being written right now, by name, across both peer
// protocols. A partial file's name comes from the file name alone (stored files and the
// removal of incoming files rely on that), so two senders of "IMG_0001.jpg" — two peers, or
// one peer over both protocols — would otherwise write, truncate, hash and remove one file
// together. Each receive claims its name first, for the incoming record it works for; a second
// claim of a name is refused while the first one lives, so every partial file has one writer.
// The removal of a record's partial file holds the name as well while the file goes: beside an
// attempt of that same record (which it has asked to stop), never beside another record's.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/records.hpp"

namespace tavirin {

// The incoming record a claim is held for: with the name, what tells one record from another
// (record_identity.hpp).
struct PartialHolder {
    DeviceId peer = 0;
    UtcTime ts{};

    static PartialHolder of(const IncomingFile& record) { return {record.peer, record.ts}; }
    friend bool operator==(const PartialHolder&, const PartialHolder&) = default;
};

class PartialReceives;

// Holds a name until it goes.
class [[nodiscard]] PartialReceiveClaim {
public:
    PartialReceiveClaim(PartialReceiveClaim&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}
    PartialReceiveClaim& operator=(PartialReceiveClaim&&) = delete;
    PartialReceiveClaim(const PartialReceiveClaim&) = delete;
    PartialReceiveClaim& operator=(const PartialReceiveClaim&) = delete;
    ~PartialReceiveClaim();

private:
    friend class PartialReceives;
    PartialReceiveClaim(PartialReceives* owner, std::string name)
        : owner_(owner), name_(std::move(name)) {}
    PartialReceives* owner_;
    std::string name_;
};

class PartialReceives {
public:
    PartialReceives() = default;
    PartialReceives(const PartialReceives&) = delete;
    PartialReceives& operator=(const PartialReceives&) = delete;

    // The claim of the file name `name` (the name the partial file is made from) for an attempt
    // of `holder`'s record (none: of no record), or none while anyone holds the name. The set
    // must outlive its claims.
    std::optional<PartialReceiveClaim> claim(const std::string& name,
                                             std::optional<PartialHolder> holder = std::nullopt);

    // The claim of `name` for the removal of `holder`'s partial file: taken also while an
    // attempt of that very record holds the name (both hold it then, and nobody else may claim
    // it until both have let go); none while a claim for another record, or for none, holds it.
    std::optional<PartialReceiveClaim> claim_for_removal(const std::string& name,
                                                         const PartialHolder& holder);

private:
    friend class PartialReceiveClaim;
    void release(const std::string& name);

    struct Held {
        std::optional<PartialHolder> holder;
        std::size_t claims = 0;
    };

    std::mutex mutex_;
    std::map<std::string, Held> names_;
};

}  // namespace tavirin
