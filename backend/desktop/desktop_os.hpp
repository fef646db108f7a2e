#pragma once
// DesktopOs: the platform services on a Linux desktop. Files live in the downloads folder (the
// user's choice kept by Storage, else the XDG Downloads folder) and in the application data
// folder; every file-system call is one job on the blocking pool, and an open's job makes the
// open file itself, so an open whose caller stopped waiting closes again. The data folder is
// held open from its first use (the claim at the start) and its files are opened and renamed
// relative to it: what is done later to the folders above it moves nothing.
//
// Every operation that takes a name refuses anything but one plain component before it touches
// the file system, so no name from a peer reaches outside its folder.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/os_services.hpp"
#include "core/storage.hpp"
#include "desktop/environment.hpp"
#include "desktop/held_folder.hpp"

namespace tavirin::desktop {

// The file in the data folder whose lock is the claim of one instance.
inline constexpr const char* data_dir_lock_file = "instance.lock";

class DesktopOs final : public OsServices {
public:
    // The folders follow the XDG variables of `env`.
    explicit DesktopOs(EnvLookup env = process_env());

    // Fills the storage cell, once, right after Storage is made. Weak, because Storage owns
    // this object; once Storage is gone the downloads-folder operations fail with Invariant
    // "storage is gone" and the others go on working.
    void set_storage(std::weak_ptr<Storage> storage);

    // ~/Downloads is made (as any folder of the user) when it is missing: it is the default
    // wherever no other folder is named, even before it exists. Any other missing folder fails
    // the open: a folder the user chose may be on a drive that is not mounted.
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_downloads(
        std::string name, std::string final_name) override;
    asio::awaitable<Result<std::unique_ptr<OsFile>>> read_in_downloads(std::string name) override;
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_data_dir(std::string name) override;
    asio::awaitable<Result<std::unique_ptr<OsFile>>> create_in_data_dir(std::string name) override;
    asio::awaitable<Result<std::unique_ptr<OsFile>>> read_in_data_dir(std::string name) override;
    asio::awaitable<Result<void>> rename(const Uri& uri, const std::string& name) override;
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_for_read(Uri uri) override;
    // No check-then-rename: the kernel refuses a taken name in the same step as the move.
    asio::awaitable<Result<void>> rename_checked(const Uri& uri, const std::string& name) override;
    // An exclusive flock on data_dir_lock_file (see lock_exclusively), which the kernel lets go
    // when the process ends. The folder is made 0700 and narrowed with its files first
    // (narrow_to_owner; not when its path is a link), all through the descriptor of the folder
    // held open; a folder of another user is refused before that, one that others may still
    // write to after it.
    asio::awaitable<Result<std::unique_ptr<DataDirClaim>>> claim_data_dir() override;
    asio::awaitable<Result<void>> remove_in_downloads(const std::string& name) override;
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_folder(
        Uri folder, std::string name, std::string final_name) override;
    asio::awaitable<Result<void>> remove_in_folder(Uri folder, std::string name) override;
    asio::awaitable<std::string> file_name(Uri uri) override;
    asio::awaitable<Result<bool>> exists_in_downloads(const std::string& name) override;
    // A downloads folder that is missing counts as another folder: a receive would make it (or
    // fail), never write into home.
    asio::awaitable<Result<bool>> downloads_is_home() override;
    // Read on the calling thread: two quick calls to the kernel.
    asio::awaitable<Result<NetworkInterfaces>> list_interfaces() override;
    Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(
        NetworkInterfaces interfaces) override;
    // Nothing to do on the desktop.
    asio::awaitable<Result<void>> set_prevent_screen_lock(bool on) override;
    asio::awaitable<Result<void>> copy_to_clipboard(std::string text) override;
    Uri default_downloads_dir() override;

private:
    // The downloads folder asked from Storage, under the cell's lock (the cell first, then
    // Storage's downloads lock; nothing takes them the other way round).
    Result<std::filesystem::path> downloads_dir();
    // A file of the downloads folder, read only or read and write, never through a link; with
    // refuse_in_home (only for a write) not when that folder is home (see open_in_downloads).
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_downloads_file(std::string name,
                                                                         bool write,
                                                                         bool refuse_in_home);
    // As open_downloads_file, in `dir`.
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_file_in(Result<std::filesystem::path> dir,
                                                                  std::string name, bool write,
                                                                  bool refuse_in_home);
    asio::awaitable<Result<void>> remove_file_in(Result<std::filesystem::path> dir,
                                                 std::string name);
    // A file of the data folder (made when missing, unless only read), never through a link.
    enum class DataOpen { Read, ReadWrite, New };
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_data_file(std::string name, DataOpen how);

    EnvLookup env_;
    // Shared with the jobs, which may outlive this object.
    std::shared_ptr<HeldFolder> data_folder_;
    std::mutex storage_mutex_;
    std::optional<std::weak_ptr<Storage>> storage_;
};

}  // namespace tavirin::desktop
