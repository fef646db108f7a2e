/*
 * Two maps change together under one mutex: one finds a commit by peer and name, the other orders
 * the same keys by a rising counter for eviction.
 */
#include "core/committed_files.hpp"

namespace tavirin {

void CommittedFiles::remember(DeviceId peer, const std::string& name, const FileIdentity& file) {
    // With capacity 0 the eviction below would dereference begin() of an empty map.
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    Key key{peer, name};
    auto found = files_.find(key);
    // Replacing an entry frees its own place, so nothing else is evicted, and the name becomes the
    // newest.
    if (found != files_.end()) {
        by_age_.erase(found->second.order);
        files_.erase(found);
    } else if (files_.size() >= capacity_) {
        auto oldest = by_age_.begin();
        files_.erase(oldest->second);
        by_age_.erase(oldest);
    }
    const std::uint64_t order = next_order_++;
    by_age_.emplace(order, key);
    files_.emplace(std::move(key), Entry{file, order});
}

std::optional<FileIdentity> CommittedFiles::find(DeviceId peer, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(Key{peer, name});
    if (found == files_.end()) return std::nullopt;
    return found->second.file;
}

void CommittedFiles::clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
    by_age_.clear();
}

}  // namespace tavirin
