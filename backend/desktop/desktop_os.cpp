#include "desktop/desktop_os.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/records_debug.hpp"
#include "desktop/blocking.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/desktop_file.hpp"
#include "desktop/file_system.hpp"
#include "desktop/folders.hpp"
#include "desktop/instance_lock.hpp"
#include "net/interface_list.hpp"
#include "net/log.hpp"
#include "net/network_monitor.hpp"

namespace tavirin::desktop {
namespace fs = std::filesystem;
namespace {

// The path of a file named by a Uri: only the path form, and only with a last component that
// is a name (not "." or "..").
Result<fs::path> file_path(const Uri& uri) {
    const std::string* text = uri.path();
    if (text == nullptr) return TaError::other("not a file path: " + debug_string(uri));
    fs::path path(*text);
    if (!is_plain_file_name(path.filename().native())) {
        return TaError::other("no file name in " + debug_string(uri));
    }
    return path;
}

Uri path_to_uri(const fs::path& path) {
    return Uri::from_path(path.string());
}

enum class Mode {
    Read,
    // Read a file of the downloads or the data folder: a link is not followed.
    ReadNoLink,
    // Read and write a file of the data folder: its user's alone, never through a link.
    DataFile,
    // A file of the data folder made anew (create_anew).
    NewDataFile,
};

// `folder`: the descriptor of the folder a relative `path` is taken from (AT_FDCWD: none).
Result<int> open_path(const fs::path& path, Mode mode, int folder = AT_FDCWD) {
    switch (mode) {
        case Mode::Read:
            return open_read_only(path, false, folder);
        case Mode::ReadNoLink:
            return open_read_only(path, true, folder);
        case Mode::DataFile:
            return open_read_write(path, true, Access::Private, folder);
        case Mode::NewDataFile:
            break;
    }
    return create_anew(path, folder);
}

// Runs `open` (a blocking open that yields a descriptor) as one job, which makes the file of
// `path` from the descriptor itself: the job hands over an owner, so an open whose caller gave
// up (a lost select, a time-out) closes what it opened once it ends.
template <class Open>
asio::awaitable<Result<std::unique_ptr<OsFile>>> open_as_file(fs::path path, std::string name,
                                                              Open open) {
    auto job = [uri = path_to_uri(path), name = std::move(name),
                open = std::move(open)]() mutable -> Result<std::unique_ptr<OsFile>> {
        Result<int> fd = open();
        if (!fd) return std::move(fd).error();
        return std::unique_ptr<OsFile>(
            std::make_unique<DesktopOsFile>(std::move(uri), std::move(name), *fd));
    };
    auto file = co_await blocking(std::move(job));
    co_return file;
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> open_file(fs::path path, std::string name,
                                                           Mode mode) {
    auto open = [path, mode] { return open_path(path, mode); };
    auto file = co_await open_as_file(path, std::move(name), std::move(open));
    co_return file;
}

}  // namespace

DesktopOs::DesktopOs(EnvLookup env)
    : env_(std::move(env)), data_folder_(std::make_shared<HeldFolder>(data_dir(env_))) {}

void DesktopOs::set_storage(std::weak_ptr<Storage> storage) {
    std::lock_guard lock(storage_mutex_);
    storage_ = std::move(storage);
}

Result<fs::path> DesktopOs::downloads_dir() {
    std::lock_guard lock(storage_mutex_);
    if (!storage_) return TaError::invariant("storage is not set");
    auto storage = storage_->lock();
    if (!storage) return TaError::invariant("storage is gone");
    Uri dir = storage->downloads_dir();
    const std::string* path = dir.path();
    if (path == nullptr) return TaError::other("not a file path: " + debug_string(dir));
    return fs::path(*path);
}

namespace {

// A folder named by a Uri: only the path form.
Result<fs::path> folder_path(const Uri& uri) {
    const std::string* text = uri.path();
    if (text == nullptr) return TaError::other("not a file path: " + debug_string(uri));
    return fs::path(*text);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::open_downloads_file(
    std::string name, bool write, bool refuse_in_home) {
    return open_file_in(downloads_dir(), std::move(name), write, refuse_in_home);
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::open_in_folder(Uri folder,
                                                                           std::string name,
                                                                           std::string final_name) {
    const bool dot_name = is_dot_name(final_name);
    return open_file_in(folder_path(folder), std::move(name), true, dot_name);
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::open_file_in(Result<fs::path> dir,
                                                                         std::string name,
                                                                         bool write,
                                                                         bool refuse_in_home) {
    if (auto ok = check_plain_file_name(name); !ok) co_return std::move(ok).error();
    if (!dir) co_return std::move(dir).error();
    const std::optional<fs::path> home = home_dir(env_);
    // The default folder is made for the first file that arrives; a read makes nothing.
    if (write && home && *dir == *home / "Downloads") {
        // A folder that cannot be made is reported by the open that follows.
        auto make_folder = [folder = *dir]() -> Result<void> {
            std::error_code ignored;
            fs::create_directory(folder, ignored);
            return {};
        };
        (void)co_await blocking(std::move(make_folder));
    }
    fs::path path = *dir / name;
    if (!write) {
        // Names come from peers and the folder may be shared: a link there is not followed.
        auto file = co_await open_file(std::move(path), std::move(name), Mode::ReadNoLink);
        co_return file;
    }
    // Whether the folder is home is decided for the folder the file opens in, in the same job
    // as the open.
    std::optional<fs::path> refused;
    if (refuse_in_home) refused = home;
    auto open = [folder = *dir, name, refused] {
        return open_partial_in(folder, name, refused, dot_name_in_home_text);
    };
    auto file = co_await open_as_file(path, std::move(name), std::move(open));
    co_return file;
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::open_in_downloads(
    std::string name, std::string final_name) {
    return open_downloads_file(std::move(name), true, is_dot_name(final_name));
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::read_in_downloads(std::string name) {
    return open_downloads_file(std::move(name), false, false);
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::open_data_file(std::string name,
                                                                           DataOpen how) {
    if (auto ok = check_plain_file_name(name); !ok) co_return std::move(ok).error();
    const Mode mode = how == DataOpen::Read        ? Mode::ReadNoLink
                      : how == DataOpen::ReadWrite ? Mode::DataFile
                                                   : Mode::NewDataFile;
    auto open = [folder = data_folder_, name, mode, make = how != DataOpen::Read]() -> Result<int> {
        auto held = folder->open(make);
        if (!held) return std::move(held).error();
        return open_path(name, mode, held->fd->get());
    };
    const fs::path path = data_folder_->path() / name;
    auto file = co_await open_as_file(path, std::move(name), std::move(open));
    // Only a link in the last place makes an open without following links fail so; the start
    // that fails on it names the file.
    if (!file && file.error() == error_from_errno(ELOOP)) {
        co_return TaError::user_friendly(path.string() +
                                         " is a symbolic link, which is not followed");
    }
    co_return file;
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::open_in_data_dir(std::string name) {
    return open_data_file(std::move(name), DataOpen::ReadWrite);
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::create_in_data_dir(std::string name) {
    return open_data_file(std::move(name), DataOpen::New);
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::read_in_data_dir(std::string name) {
    return open_data_file(std::move(name), DataOpen::Read);
}

asio::awaitable<Result<void>> DesktopOs::rename(const Uri& uri, const std::string& name) {
    if (auto ok = check_plain_file_name(name); !ok) co_return ok;
    auto from = file_path(uri);
    if (!from) co_return std::move(from).error();
    // A file of the data folder is renamed in the folder held open, wherever its path leads now.
    const bool in_data_folder = from->parent_path() == data_folder_->path();
    auto job = [from = *from, name, folder = data_folder_, in_data_folder]() -> Result<Renamed> {
        if (!in_data_folder) return rename_replacing(from, from.parent_path() / name);
        auto held = folder->open(false);
        if (!held) return std::move(held).error();
        return rename_replacing_in(held->fd->get(), from.filename().string(), name);
    };
    auto renamed = co_await blocking(std::move(job));
    if (!renamed) co_return std::move(renamed).error();
    // The file is in place under its new name: the rename happened and is no failure. Only
    // its survival of a power cut is in doubt, which is worth a line in the log.
    if (renamed->folder_sync_error) {
        net::logger("tavirin_desktop_utils")
            ->warn("{} is in place, but its folder could not be flushed to the disk, {}", name,
                   error_display(*renamed->folder_sync_error));
    }
    co_return Result<void>{};
}

namespace {

// The claim is the open descriptor that holds the lock.
class LockedDataDir final : public DataDirClaim {
public:
    explicit LockedDataDir(int fd) : fd_(fd) {}
    ~LockedDataDir() override { ::close(fd_); }
    LockedDataDir(const LockedDataDir&) = delete;
    LockedDataDir& operator=(const LockedDataDir&) = delete;

private:
    int fd_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<DataDirClaim>>> DesktopOs::claim_data_dir() {
    // The job owns the claim it makes: one that nobody waits for any more is let go.
    auto job = [folder = data_folder_]() -> Result<std::unique_ptr<DataDirClaim>> {
        auto refused = [&folder](const std::string& why) {
            return TaError::user_friendly("the data folder " + folder->path().string() + " " + why);
        };
        auto held = folder->open(true);
        if (!held) return TaError::other(held.error().text());
        const int dir = held->fd->get();
        // Another user's folder is left as it is: nothing there is narrowed, locked or read.
        if (auto why = not_own_folder(dir, false)) return refused(*why);
        // Before the lock: a lock file that others may open is one they may hold. A folder
        // reached through a link is the user's choice, and left as it is.
        auto narrowed =
            held->through_link ? Result<void>(error_from_errno(ELOOP)) : narrow_to_owner(dir);
        if (!narrowed) {
            net::logger("tavirin_desktop_utils")
                ->warn("the data folder could not be made its user's alone, {}",
                       error_display(narrowed.error()));
        }
        // A mode that still lets others write there could not be narrowed (a file system
        // without modes, a read-only mount): the folder is not its user's alone.
        if (auto why = not_own_folder(dir, true)) return refused(*why);
        auto locked = lock_exclusively(dir, data_dir_lock_file);
        if (!locked) return std::move(locked).error();
        return std::unique_ptr<DataDirClaim>(std::make_unique<LockedDataDir>(*locked));
    };
    auto claimed = co_await blocking(std::move(job));
    co_return claimed;
}

asio::awaitable<Result<std::unique_ptr<OsFile>>> DesktopOs::open_for_read(Uri uri) {
    auto path = file_path(uri);
    if (!path) co_return std::move(path).error();
    std::string name = path->filename().string();
    auto file = co_await open_file(std::move(*path), std::move(name), Mode::Read);
    co_return file;
}

asio::awaitable<Result<void>> DesktopOs::rename_checked(const Uri& uri, const std::string& name) {
    net::logger("tavirin_desktop_utils")
        ->trace("rename file from {} to {}", debug_string(uri), name);
    if (auto ok = check_plain_file_name(name); !ok) co_return ok;
    auto from = file_path(uri);
    if (!from) co_return std::move(from).error();
    auto job = [from = *from, to = from->parent_path() / name] {
        return rename_no_replace(from, to);
    };
    auto renamed = co_await blocking(std::move(job));
    co_return renamed;
}

asio::awaitable<Result<void>> DesktopOs::remove_in_downloads(const std::string& name) {
    return remove_file_in(downloads_dir(), name);
}

asio::awaitable<Result<void>> DesktopOs::remove_in_folder(Uri folder, std::string name) {
    auto removed = co_await remove_file_in(folder_path(folder), name);
    co_return removed;
}

asio::awaitable<Result<void>> DesktopOs::remove_file_in(Result<fs::path> dir, std::string name) {
    if (auto ok = check_plain_file_name(name); !ok) co_return ok;
    if (!dir) co_return std::move(dir).error();
    auto job = [folder = *dir, name] { return remove_exactly_in(folder, name); };
    auto removed = co_await blocking(std::move(job));
    co_return removed;
}

asio::awaitable<std::string> DesktopOs::file_name(Uri uri) {
    const std::string* path = uri.path();
    co_return path == nullptr ? std::string() : fs::path(*path).filename().string();
}

asio::awaitable<Result<bool>> DesktopOs::exists_in_downloads(const std::string& name) {
    if (auto ok = check_plain_file_name(name); !ok) co_return std::move(ok).error();
    auto dir = downloads_dir();
    if (!dir) co_return std::move(dir).error();
    auto job = [path = *dir / name] { return entry_exists(path); };
    auto found = co_await blocking(std::move(job));
    co_return found;
}

asio::awaitable<Result<bool>> DesktopOs::downloads_is_home() {
    auto dir = downloads_dir();
    if (!dir) co_return std::move(dir).error();
    auto home = home_dir(env_);
    if (!home) co_return false;
    auto job = [dir = *dir, home = *home]() -> Result<bool> { return same_folder(dir, home); };
    auto same = co_await blocking(std::move(job));
    co_return same;
}

asio::awaitable<Result<NetworkInterfaces>> DesktopOs::list_interfaces() {
    co_return net::list_network_interfaces();
}

Result<std::unique_ptr<InterfaceStream>> DesktopOs::start_interface_monitor(
    NetworkInterfaces interfaces) {
    return net::start_interface_monitor(std::move(interfaces));
}

asio::awaitable<Result<void>> DesktopOs::set_prevent_screen_lock(bool) {
    co_return Result<void>{};
}

asio::awaitable<Result<void>> DesktopOs::copy_to_clipboard(std::string text) {
    co_return desktop::copy_to_clipboard(text);
}

Uri DesktopOs::default_downloads_dir() {
    return path_to_uri(default_downloads_path(env_));
}

}  // namespace tavirin::desktop
