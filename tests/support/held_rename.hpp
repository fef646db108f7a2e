#pragma once
// A test platform whose checked renames run as jobs on the blocking pool, as on the desktop, and
// wait there on a holding line: a caller that stops waiting leaves the rename to happen later.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "async/blocking.hpp"
#include "core/os_services.hpp"
#include "core/ta_error.hpp"
#include "support/holding_line.hpp"

namespace tavirin::test_support {

template <class Os>
class RenameHeld final : public Os {
public:
    // Every checked rename from now on waits on the line before it renames.
    void hold_renames() { held_ = true; }
    HoldingLine& renames() { return *line_; }

    asio::awaitable<Result<void>> rename_checked(const Uri& uri, const std::string& name) override {
        if (!held_) co_return co_await Os::rename_checked(uri, name);
        if (auto plain = check_plain_file_name(name); !plain) co_return plain;
        const std::string* path = uri.path();
        if (path == nullptr) co_return TaError::other("not a path uri");
        auto job = [line = line_, from = *path,
                    to = (std::filesystem::path(*path).parent_path() / name).string()]() {
            line->hold();
            Result<void> done;
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
                done = errno == EEXIST ? TaError::user_friendly("already exists")
                                       : error_from_errno(errno);
            return done;
        };
        auto renamed = co_await async::spawn_blocking(std::move(job));
        if (!renamed) co_return TaError::other("background task failed");
        co_return std::move(*renamed);
    }

private:
    std::atomic<bool> held_{false};
    std::shared_ptr<HoldingLine> line_ = std::make_shared<HoldingLine>();
};

}  // namespace tavirin::test_support
