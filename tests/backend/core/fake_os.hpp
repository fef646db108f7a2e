#pragma once
// FakeOs: OsServices over a private temporary folder, for tests of every layer.
//
// Files are real (so renames, truncation and "already exists" behave as on the desktop),
// but every call runs inline on the caller's thread. The folder holds "downloads" (the
// system's default downloads folder), "data" (made on first use, as the desktop does) and
// whatever a test puts there; it is removed when the fake goes. Interfaces, the screen lock
// and the clipboard are recorded for the test to read.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/os_services.hpp"
#include "core/ta_error.hpp"

namespace tavirin::fakes {

// An AsyncFile over a POSIX descriptor; each call completes before it returns.
class FakeFile final : public AsyncFile {
public:
    explicit FakeFile(int fd) : fd_(fd) {}
    ~FakeFile() override { ::close(fd_); }
    FakeFile(const FakeFile&) = delete;
    FakeFile& operator=(const FakeFile&) = delete;

    asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buffer) override {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) co_return error_from_errno(errno);
        co_return static_cast<std::size_t>(n);
    }
    asio::awaitable<Result<std::size_t>> write(std::span<const std::byte> bytes) override {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) co_return error_from_errno(errno);
        co_return static_cast<std::size_t>(n);
    }
    asio::awaitable<Result<std::uint64_t>> seek(Whence whence, std::int64_t offset) override {
        const int how = whence == Whence::Start ? SEEK_SET
                        : whence == Whence::End ? SEEK_END
                                                : SEEK_CUR;
        const off_t at = ::lseek(fd_, offset, how);
        if (at < 0) co_return error_from_errno(errno);
        co_return static_cast<std::uint64_t>(at);
    }
    asio::awaitable<Result<void>> set_len(std::uint64_t length) override {
        if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) co_return error_from_errno(errno);
        co_return Result<void>{};
    }
    asio::awaitable<Result<std::uint64_t>> len() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) co_return error_from_errno(errno);
        co_return static_cast<std::uint64_t>(st.st_size);
    }
    asio::awaitable<Result<FileIdentity>> identity() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) co_return error_from_errno(errno);
        co_return file_identity(st);
    }
    asio::awaitable<Result<void>> sync_all() override {
        if (::fsync(fd_) != 0) co_return error_from_errno(errno);
        co_return Result<void>{};
    }

private:
    int fd_;
};

class FakeOsFile final : public OsFile {
public:
    FakeOsFile(std::string name, Uri uri, int fd)
        : name_(std::move(name)), uri_(std::move(uri)), file_(fd) {}
    std::string name() const override { return name_; }
    Uri uri() const override { return uri_; }
    AsyncFile& file() override { return file_; }

private:
    std::string name_;
    Uri uri_;
    FakeFile file_;
};

class FakeInterfaceStream final : public InterfaceStream {
public:
    explicit FakeInterfaceStream(std::deque<NetworkInterfaces> lists) : lists_(std::move(lists)) {}
    asio::awaitable<std::optional<NetworkInterfaces>> next() override {
        if (lists_.empty()) co_return std::nullopt;
        NetworkInterfaces front = std::move(lists_.front());
        lists_.pop_front();
        co_return front;
    }

private:
    std::deque<NetworkInterfaces> lists_;
};

// Not final: a test's platform that differs in one or two calls derives from it.
class FakeOs : public OsServices {
public:
    using Path = std::filesystem::path;

    FakeOs() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavirin-fake-os-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        std::filesystem::create_directory(default_downloads());
    }
    ~FakeOs() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakeOs(const FakeOs&) = delete;
    FakeOs& operator=(const FakeOs&) = delete;

    const Path& root() const { return root_; }
    Path default_downloads() const { return root_ / "downloads"; }
    Path data_dir() const { return root_ / "data"; }

    // Where open_in_downloads and remove_in_downloads work; the default folder unless set.
    // The desktop asks Storage; a test may do the same.
    void set_downloads(std::function<Uri()> downloads) {
        std::lock_guard lock(mutex_);
        downloads_ = std::move(downloads);
    }
    // The user's home folder; none unless set.
    void set_home(Path home) {
        std::lock_guard lock(mutex_);
        home_ = std::move(home);
    }
    void set_interfaces(Result<NetworkInterfaces> interfaces) {
        std::lock_guard lock(mutex_);
        interfaces_ = std::move(interfaces);
    }
    // The lists that the next started monitor yields before it ends.
    void set_monitor_lists(std::deque<NetworkInterfaces> lists) {
        std::lock_guard lock(mutex_);
        monitor_lists_ = std::move(lists);
    }
    std::vector<std::string> clipboard() const {
        std::lock_guard lock(mutex_);
        return clipboard_;
    }
    std::vector<bool> screen_lock_calls() const {
        std::lock_guard lock(mutex_);
        return screen_lock_calls_;
    }
    // Files opened for reading (open_for_read, read_in_downloads), or in the downloads folder
    // (open_in_downloads), pass through `wrap` from now on, so that a test can slow or hold
    // their calls, or count the opens.
    using Wrap = std::function<std::unique_ptr<OsFile>(std::unique_ptr<OsFile>)>;
    void wrap_files_for_read(Wrap wrap) {
        std::lock_guard lock(mutex_);
        wrap_for_read_ = std::move(wrap);
    }
    void wrap_files_in_downloads(Wrap wrap) {
        std::lock_guard lock(mutex_);
        wrap_in_downloads_ = std::move(wrap);
    }
    // Files made in the data folder (create_in_data_dir) pass through `wrap` from now on.
    void wrap_files_made_in_data_dir(Wrap wrap) {
        std::lock_guard lock(mutex_);
        wrap_made_in_data_dir_ = std::move(wrap);
    }

    // As the desktop: a name beginning with a dot is refused for the folder the file would
    // open in, when that is home.
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_downloads(
        std::string name, std::string final_name) override {
        const Path folder = downloads_folder();
        if (is_dot_name(final_name) && is_home(folder))
            co_return TaError::user_friendly(std::string(dot_name_in_home_text));
        co_return wrapped(open_in(folder, std::move(name)), wrap_in_downloads_);
    }
    // As the desktop: a link in the data folder is never followed, and the refusal names it.
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_data_dir(std::string name) override {
        std::error_code ignored;
        std::filesystem::create_directories(data_dir(), ignored);
        co_return open_in(data_dir(), std::move(name), O_NOFOLLOW);
    }
    // As the desktop: whatever had the name goes first, and the file is made exclusively.
    asio::awaitable<Result<std::unique_ptr<OsFile>>> create_in_data_dir(std::string name) override {
        if (auto ok = check_plain_file_name(name); !ok) co_return ok.error();
        std::error_code ignored;
        std::filesystem::create_directories(data_dir(), ignored);
        if (::unlink((data_dir() / name).c_str()) != 0 && errno != ENOENT)
            co_return error_from_errno(errno);
        co_return wrapped(open_in(data_dir(), std::move(name), O_NOFOLLOW | O_EXCL),
                          wrap_made_in_data_dir_);
    }
    asio::awaitable<Result<std::unique_ptr<OsFile>>> read_in_data_dir(std::string name) override {
        if (auto ok = check_plain_file_name(name); !ok) co_return ok.error();
        const Path path = data_dir() / name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) co_return refused_link(path, errno);
        // As the desktop: only a regular file.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            co_return TaError::user_friendly(std::string(not_regular_file_text));
        }
        co_return std::unique_ptr<OsFile>(
            std::make_unique<FakeOsFile>(std::move(name), Uri::from_path(path.string()), fd));
    }
    asio::awaitable<Result<void>> rename(const Uri& uri, const std::string& name) override {
        co_return rename_to(uri, name, false);
    }
    asio::awaitable<Result<std::unique_ptr<OsFile>>> read_in_downloads(std::string name) override {
        if (auto ok = check_plain_file_name(name); !ok) co_return ok.error();
        const Path path = downloads_folder() / name;
        co_return wrapped(read_regular(path, O_NOFOLLOW), wrap_for_read_);
    }
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_for_read(Uri uri) override {
        const std::string* path = uri.path();
        if (path == nullptr) co_return TaError::other("not a path uri");
        co_return wrapped(read_regular(*path, 0), wrap_for_read_);
    }
    asio::awaitable<Result<void>> rename_checked(const Uri& uri, const std::string& name) override {
        co_return rename_to(uri, name, true);
    }
    // Each fake has a folder of its own: nobody else could hold it.
    asio::awaitable<Result<std::unique_ptr<DataDirClaim>>> claim_data_dir() override {
        co_return std::make_unique<DataDirClaim>();
    }
    asio::awaitable<Result<void>> remove_in_downloads(const std::string& name) override {
        co_return remove_in(downloads_folder(), name);
    }
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_folder(
        Uri folder, std::string name, std::string final_name) override {
        const std::string* path = folder.path();
        if (path == nullptr) co_return TaError::other("not a file path");
        if (is_dot_name(final_name) && is_home(*path))
            co_return TaError::user_friendly(std::string(dot_name_in_home_text));
        co_return wrapped(open_in(*path, std::move(name)), wrap_in_downloads_);
    }
    asio::awaitable<Result<void>> remove_in_folder(Uri folder, std::string name) override {
        const std::string* path = folder.path();
        if (path == nullptr) co_return TaError::other("not a file path");
        co_return remove_in(*path, name);
    }
    asio::awaitable<std::string> file_name(Uri uri) override {
        const std::string* path = uri.path();
        co_return path == nullptr ? std::string() : Path(*path).filename().string();
    }
    asio::awaitable<Result<bool>> exists_in_downloads(const std::string& name) override {
        if (auto ok = check_plain_file_name(name); !ok) co_return ok.error();
        struct stat st {};
        co_return ::lstat((downloads_folder() / name).c_str(), &st) == 0;
    }
    // As the desktop: the same folder on disk; never while no home is set.
    asio::awaitable<Result<bool>> downloads_is_home() override {
        co_return is_home(downloads_folder());
    }
    asio::awaitable<Result<NetworkInterfaces>> list_interfaces() override {
        std::lock_guard lock(mutex_);
        co_return interfaces_;
    }
    Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(NetworkInterfaces) override {
        std::lock_guard lock(mutex_);
        return std::unique_ptr<InterfaceStream>(
            std::make_unique<FakeInterfaceStream>(std::exchange(monitor_lists_, {})));
    }
    asio::awaitable<Result<void>> set_prevent_screen_lock(bool on) override {
        std::lock_guard lock(mutex_);
        screen_lock_calls_.push_back(on);
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> copy_to_clipboard(std::string text) override {
        std::lock_guard lock(mutex_);
        clipboard_.push_back(std::move(text));
        co_return Result<void>{};
    }
    Uri default_downloads_dir() override { return Uri::from_path(default_downloads().string()); }

private:
    Result<std::unique_ptr<OsFile>> wrapped(Result<std::unique_ptr<OsFile>> opened,
                                            const Wrap& which) const {
        Wrap wrap;
        {
            std::lock_guard lock(mutex_);
            wrap = which;
        }
        if (!opened || !wrap) return opened;
        return wrap(std::move(*opened));
    }

    bool is_home(const Path& folder) const {
        std::optional<Path> home;
        {
            std::lock_guard lock(mutex_);
            home = home_;
        }
        std::error_code ignored;
        return home && std::filesystem::equivalent(folder, *home, ignored);
    }

    static Result<void> remove_in(const Path& folder, const std::string& name) {
        if (auto ok = check_plain_file_name(name); !ok) return ok;
        if (::unlink((folder / name).c_str()) != 0) return error_from_errno(errno);
        return Result<void>{};
    }

    Path downloads_folder() const {
        std::function<Uri()> downloads;
        {
            std::lock_guard lock(mutex_);
            downloads = downloads_;
        }
        if (downloads) {
            const Uri uri = downloads();
            if (const std::string* path = uri.path()) return *path;
        }
        return default_downloads();
    }

    // As the desktop: only a regular file, and no wait for a FIFO's writer.
    static Result<std::unique_ptr<OsFile>> read_regular(const Path& path, int flags) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
        if (fd < 0) return error_from_errno(errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return TaError::user_friendly(std::string(not_regular_file_text));
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return std::unique_ptr<OsFile>(std::make_unique<FakeOsFile>(
            path.filename().string(), Uri::from_path(path.string()), fd));
    }

    static TaError refused_link(const Path& path, int err) {
        if (err == ELOOP)
            return TaError::user_friendly(path.string() +
                                          " is a symbolic link, which is not followed");
        return error_from_errno(err);
    }

    static Result<std::unique_ptr<OsFile>> open_in(const Path& folder, std::string name,
                                                   int flags = 0) {
        if (auto ok = check_plain_file_name(name); !ok) return ok.error();
        const Path path = folder / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, 0644);
        if (fd < 0) return refused_link(path, errno);
        return std::unique_ptr<OsFile>(
            std::make_unique<FakeOsFile>(std::move(name), Uri::from_path(path.string()), fd));
    }

    static Result<void> rename_to(const Uri& uri, const std::string& name, bool checked) {
        if (auto ok = check_plain_file_name(name); !ok) return ok;
        const std::string* path = uri.path();
        if (path == nullptr) return TaError::other("not a path uri");
        const Path target = Path(*path).parent_path() / name;
        const unsigned flags = checked ? RENAME_NOREPLACE : 0;
        if (::renameat2(AT_FDCWD, path->c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
            if (checked && errno == EEXIST) return TaError::user_friendly("already exists");
            return error_from_errno(errno);
        }
        return {};
    }

    Path root_;
    mutable std::mutex mutex_;
    std::function<Uri()> downloads_;
    std::optional<Path> home_;
    Result<NetworkInterfaces> interfaces_{NetworkInterfaces{}};
    std::deque<NetworkInterfaces> monitor_lists_;
    std::vector<std::string> clipboard_;
    std::vector<bool> screen_lock_calls_;
    Wrap wrap_for_read_;
    Wrap wrap_in_downloads_;
    Wrap wrap_made_in_data_dir_;
};

}  // namespace tavirin::fakes
