/*
 * Counts the bytes a writer hands to its stream and derives from the stream's unacknowledged bytes
 * how many the peer took. One mutex guards counters, stream pointer and watched ids, so each look
 * is a consistent snapshot.
 */
#include "api2/write_progress.hpp"

#include <algorithm>
#include <utility>

namespace tavirin::api2 {

WriteProgress::Watch::~Watch() {
    // A moved-from Watch holds null, so only its successor erases the entry.
    if (!progress_) return;
    std::lock_guard lock(progress_->mutex_);
    progress_->watched_.erase(id_);
}

WriteProgress::Look WriteProgress::Watch::look() const {
    return progress_->look(id_);
}

WriteProgress::Watch WriteProgress::watch(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        watched_.insert_or_assign(id, std::nullopt);
    }
    return Watch(shared_from_this(), id);
}

void WriteProgress::set_stream(ByteStream* stream) {
    std::lock_guard lock(mutex_);
    stream_ = stream;
}

void WriteProgress::wrote(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    written_ += bytes;
}

void WriteProgress::frame_written(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = watched_.find(id); it != watched_.end()) it->second = written_;
}

WriteProgress::Look WriteProgress::look(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    if (stream_ != nullptr) {
        // Capped at written_ so the subtraction cannot wrap: 100 written and 130 untaken gives 0
        // taken. No answer counts as 0 untaken.
        const std::uint64_t unacknowledged =
            std::min<std::uint64_t>(stream_->bytes_untaken().value_or(0), written_);
        taken_ = std::max(taken_, written_ - unacknowledged);
    }
    Look look{.written = written_, .taken = taken_};
    if (auto it = watched_.find(id); it != watched_.end()) look.frame_end = it->second;
    return look;
}

}  // namespace tavirin::api2
