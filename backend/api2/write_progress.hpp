#pragma once
// WriteProgress: how far the writer of one control connection has come, for the requesters
// that wait for answers over it. A large frame may take minutes to cross a slow link, and a
// request may wait behind another one's frame: its answer is due only once the peer has its
// whole frame, so the wait for the answer counts from then, and before then from the last
// byte that moved. The writer counts the bytes it wrote and notes where each watched request's
// frame ends; what the peer has taken is what it wrote less what its stream says is still
// unacknowledged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/byte_stream.hpp"

namespace tavirin::api2 {

class WriteProgress : public std::enable_shared_from_this<WriteProgress> {
public:
    struct Look {
        std::uint64_t written = 0;  // the bytes the writer handed to the stream
        std::uint64_t taken = 0;    // of those, the ones the peer acknowledged
        // The position of the watched frame's last byte, once the frame is written whole.
        std::optional<std::uint64_t> frame_end{};
    };

    // The frame of one message, watched from before its publication until it goes.
    class [[nodiscard]] Watch {
    public:
        Watch(Watch&& other) noexcept : progress_(std::move(other.progress_)), id_(other.id_) {}
        Watch& operator=(Watch&&) = delete;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

        Look look() const;

    private:
        friend class WriteProgress;
        Watch(std::shared_ptr<WriteProgress> progress, std::uint64_t id)
            : progress_(std::move(progress)), id_(id) {}
        std::shared_ptr<WriteProgress> progress_;
        std::uint64_t id_;
    };

    // Watches the frame of the message `id` (published after the call).
    Watch watch(std::uint64_t id);

    // The writer's side. `stream` tells the bytes not yet acknowledged; none once the writer
    // lets its stream go.
    void set_stream(ByteStream* stream);
    void wrote(std::size_t bytes);
    void frame_written(std::uint64_t id);

private:
    Look look(std::uint64_t id) const;

    mutable std::mutex mutex_;
    ByteStream* stream_ = nullptr;
    std::uint64_t written_ = 0;
    // The last position the peer was seen to have taken: the stream no longer tells once gone.
    mutable std::uint64_t taken_ = 0;
    std::unordered_map<std::uint64_t, std::optional<std::uint64_t>> watched_;
};

}  // namespace tavirin::api2
