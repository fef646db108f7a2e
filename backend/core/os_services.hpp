#pragma once
// OsServices: the one way the back end touches the machine. Shared by every task and safe to
// call from any worker thread, also several calls at once. Storage holds the one object of
// the process; tests substitute a fake.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/network_interface.hpp"
#include "core/os_file.hpp"
#include "core/result.hpp"
#include "core/uri.hpp"

namespace tavirin {

// The lists of the default-route monitor, one after each change; nothing once it ended.
class InterfaceStream {
public:
    virtual ~InterfaceStream() = default;
    virtual asio::awaitable<std::optional<NetworkInterfaces>> next() = 0;
};

// This process's claim on the application data folder, held while the object lives.
class DataDirClaim {
public:
    virtual ~DataDirClaim() = default;
};

// Every `name` below must be a plain file name (see check_plain_file_name); any other name is
// refused before the file system is touched, so no name from a peer reaches outside its
// folder. `uri` arguments are of the path form.
//
// The operations on interfaces, the screen lock and the clipboard fail with a general error:
// an Other whose text is the whole display text.
class OsServices {
public:
    virtual ~OsServices() = default;

    // Opens `name` for reading and writing in the downloads folder (the user's choice, else the
    // default), never truncating it: the partial file of a receive, which its commit gives the
    // name `final_name` in the same folder. The file of exactly that name when it is there, else
    // one made exclusively, so that two receives never write into one file: on a folder that
    // ignores case, a file there under another case of the name is another receive's, and the
    // open fails with UserFriendly "already exists". A name that the folder's file system
    // cannot hold fails with UserFriendly name_not_held_text. Into the home
    // folder no name beginning with a dot is received: such a `final_name` fails with
    // UserFriendly dot_name_in_home_text, and nothing is made, when the folder the file would
    // open in is home, decided for that very folder as the open finds it.
    virtual asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_downloads(
        std::string name, std::string final_name) = 0;
    // Opens a file of the downloads folder for reading only; creates nothing. A symbolic link of
    // that name is never followed (it fails), so that no link leads the read out of the folder;
    // anything but a regular file fails as in open_for_read.
    virtual asio::awaitable<Result<std::unique_ptr<OsFile>>> read_in_downloads(
        std::string name) = 0;
    // Creates the application data folder (parents too) when missing, then opens as above. The
    // folder and the files made there are for its user alone. A symbolic link of that name is
    // never followed: it fails with UserFriendly "<path> is a symbolic link, which is not
    // followed", so that a start failing on it names the file.
    virtual asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_data_dir(std::string name) = 0;
    // Makes a new file of that name in the application data folder (made when missing), for
    // reading and writing by its user alone: whatever had the name (a file an earlier run left,
    // a link) is removed first, and the file is created exclusively, so that nothing is ever
    // written through a link put in its place.
    virtual asio::awaitable<Result<std::unique_ptr<OsFile>>> create_in_data_dir(
        std::string name) = 0;
    // Opens a file of the application data folder for reading only; creates nothing, and
    // refuses a link as open_in_data_dir does. For a folder this process may read but not write
    // (a read-only mount, files of another user).
    virtual asio::awaitable<Result<std::unique_ptr<OsFile>>> read_in_data_dir(std::string name) = 0;
    // Gives the file the new name in its folder, replacing a file of that name. Succeeds once
    // the new name is in place: a failed flush of the folder after it is only logged.
    virtual asio::awaitable<Result<void>> rename(const Uri& uri, const std::string& name) = 0;
    // Only a regular file opens; anything else (a folder, a FIFO, a device) fails with
    // UserFriendly not_regular_file_text, and the open never waits for a FIFO's writer.
    virtual asio::awaitable<Result<std::unique_ptr<OsFile>>> open_for_read(Uri uri) = 0;
    // Claims the application data folder (made when missing) for this process alone, without
    // waiting. A UserFriendly failure refuses the folder, and the start must fail: while another
    // process of its user holds it, data_dir_in_use_text; a folder that is not its user's (it
    // belongs to another user, or others may write to it and that right cannot be taken back),
    // a text that names the folder and why, and nothing there is touched. A lock held only by
    // other users' processes keeps nobody out. Any other failure (Other) means that no lock
    // could be taken there at all. The claim ends with the object, or with the process however
    // it ends. Before the lock, whatever rights an earlier start left others on the folder and
    // on its user's files there are taken back.
    virtual asio::awaitable<Result<std::unique_ptr<DataDirClaim>>> claim_data_dir() = 0;
    // As rename, but a taken name fails with UserFriendly "already exists".
    virtual asio::awaitable<Result<void>> rename_checked(const Uri& uri,
                                                         const std::string& name) = 0;
    // Removes the file of exactly that name: on a folder that ignores case, one there under
    // another case of the name is not found.
    virtual asio::awaitable<Result<void>> remove_in_downloads(const std::string& name) = 0;
    // As open_in_downloads and remove_in_downloads, in `folder` (a downloads folder chosen
    // earlier, where a receive began its partial file) rather than the folder chosen now; a
    // `folder` that is not of the path form fails.
    virtual asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_folder(
        Uri folder, std::string name, std::string final_name) = 0;
    virtual asio::awaitable<Result<void>> remove_in_folder(Uri folder, std::string name) = 0;
    // The last component of the path; empty when there is none.
    virtual asio::awaitable<std::string> file_name(Uri uri) = 0;
    // Whether a file or folder of that name is in the downloads folder (where
    // open_in_downloads works): a received file would land beside it.
    virtual asio::awaitable<Result<bool>> exists_in_downloads(const std::string& name) = 0;
    // Whether the downloads folder (where open_in_downloads works) is the user's home folder:
    // the same folder on disk, however its path is written.
    virtual asio::awaitable<Result<bool>> downloads_is_home() = 0;
    virtual asio::awaitable<Result<NetworkInterfaces>> list_interfaces() = 0;
    // Starts the default-route monitor from the given list (monitor_start tells from where).
    virtual Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(
        NetworkInterfaces interfaces) = 0;
    virtual asio::awaitable<Result<void>> set_prevent_screen_lock(bool on) = 0;
    // Success means only that the text was queued for the clipboard.
    virtual asio::awaitable<Result<void>> copy_to_clipboard(std::string text) = 0;
    virtual Uri default_downloads_dir() = 0;
};

// What open_for_read answers for anything but a regular file: reading a FIFO or a device would
// stream without end, or never start.
inline constexpr std::string_view not_regular_file_text = "not a regular file";

// What claim_data_dir answers while another instance of the user holds the folder; also why a
// start fails whose control port and data folder the user's running instance holds.
inline constexpr std::string_view data_dir_in_use_text =
    "the data folder is in use by another instance";

// The inet a default-route monitor started from `interfaces` compares the first change with: the
// entry that carries the default route, the first entry when none does, and 0.0.0.0/0 for an
// empty list (so that the first default route is a change).
Ipv4Inet monitor_start(const NetworkInterfaces& interfaces);

// One path component: not empty, not "." or "..", no '/', '\\', ':' or NUL.
bool is_plain_file_name(std::string_view name);
// UserFriendly "invalid file name" for any other name.
Result<void> check_plain_file_name(std::string_view name);

// What a receive answers for a name beginning with a dot while the downloads folder is home.
inline constexpr std::string_view dot_name_in_home_text =
    "a name beginning with a dot is not received into the home folder";

// Shells and sessions read and run files of home whose names begin with a dot (.bash_aliases,
// .profile, .xsessionrc), so no such name from a peer is received there.
bool is_dot_name(std::string_view name);

// The early look, when an offer comes: UserFriendly dot_name_in_home_text while the downloads
// folder is home, and the error of a look that failed. Any other name passes without a look at
// the file system. The folder may change before the partial file is opened, so the open decides
// again (open_in_downloads).
asio::awaitable<Result<void>> check_dot_name_in_home(OsServices& os, std::string_view name);

}  // namespace tavirin
