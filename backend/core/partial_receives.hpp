#pragma once
// PartialReceives: the partial files being written right now, by name, across both peer
// protocols. A partial file's name comes from the file name alone (stored files and the
// removal of incoming files rely on that), so two senders of "IMG_0001.jpg" — two peers, or
// one peer over both protocols — would otherwise write, truncate, hash and remove one file
// together. Each receive claims its name first; a second claim of a name is refused while the
// first one lives, so every partial file has one writer.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tavirin {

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

    // The claim of the file name `name` (the name the partial file is made from), or none
    // while another receive holds it. The set must outlive its claims.
    std::optional<PartialReceiveClaim> claim(const std::string& name);

private:
    friend class PartialReceiveClaim;
    void release(const std::string& name);

    std::mutex mutex_;
    std::set<std::string> names_;
};

}  // namespace tavirin
