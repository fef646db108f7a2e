#pragma once
// CommittedFiles: the files this run committed for peers' transfers, remembered beyond their
// records. A finished incoming record leaves a few seconds after its commit, but the commit's
// answer may never have reached the sender (the connection or the call ended while the file took
// its name): when that sender comes back with the same transfer, however late, its file must
// still be known as the one this run wrote for it, so that both sides end Complete in place of
// "already exists" forever. Only a file that is still that very file (taken_name.hpp) counts.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/file_identity.hpp"
#include "core/records.hpp"

namespace tavirin {

// max_committed_files = 4096: as many as the known devices, each with its latest commit of a
// name; a few hundred bytes each. Past it the oldest commit is forgotten, and its sender's late
// return is answered "already exists" as before.
inline constexpr std::size_t max_committed_files = 4096;

class CommittedFiles {
public:
    explicit CommittedFiles(std::size_t capacity = max_committed_files) : capacity_(capacity) {}
    CommittedFiles(const CommittedFiles&) = delete;
    CommittedFiles& operator=(const CommittedFiles&) = delete;

    // The commit of `peer`'s transfer of `name` wrote `file`: it replaces any earlier one of the
    // same peer and name.
    void remember(DeviceId peer, const std::string& name, const FileIdentity& file);
    // The file the latest remembered commit of `peer`'s transfer of `name` wrote.
    std::optional<FileIdentity> find(DeviceId peer, const std::string& name) const;
    // Forgets every commit, as a new run knows none.
    void clear();

private:
    using Key = std::pair<DeviceId, std::string>;
    struct Entry {
        FileIdentity file;
        std::uint64_t order = 0;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> files_;
    std::map<std::uint64_t, Key> by_age_;  // oldest first
    std::uint64_t next_order_ = 0;
};

}  // namespace tavirin
