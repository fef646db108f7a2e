#pragma once
// Writing "user-data.json". A save writes the whole record to "user-data-tmp.json", flushes it
// to the disk, renames it over "user-data.json" and flushes the folder, so the data file is
// only ever replaced whole and a completed save survives a power cut.
//
// Saves are serialised by one process-wide async mutex, and each save runs as a task of its own
// that its caller merely waits for: a caller that is cancelled (the periodic saver at shutdown)
// abandons the wait, not the file operations, so an abandoned save and the final save never
// write the temporary file at the same time. A save in progress gives way to a final save of
// its folder within one piece, so the final save never waits for a whole large file to be
// written first.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/os_services.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::process {

inline constexpr const char* user_data_file = "user-data.json";
inline constexpr const char* user_data_tmp_file = "user-data-tmp.json";

// The most bytes write_all hands the file in one call, and the piece of the document a save
// makes at once: a file may copy what it is given into a buffer of its own, and the saved texts
// alone may take 76 MiB.
inline constexpr std::size_t write_piece_limit = std::size_t{1} << 20;

// The answer of a save that gave way to a final save; it is not logged.
inline constexpr const char* gave_way_text = "the save gave way to the final save";

// Writes all of `text` at the file's position, at most write_piece_limit bytes per call of the
// file; a write that takes nothing is an error.
asio::awaitable<Result<void>> write_all(AsyncFile& file, std::string_view text);

// The bytes the saved file holds, or the TaError of the first step that failed; a failure is
// also logged at error level. A final save of the same folder that begins meanwhile ends this
// one before its next piece (Other gave_way_text), and the data file stays as it was. Must be
// called on a task of the runtime.
asio::awaitable<Result<std::size_t>> save_user_data(std::shared_ptr<OsServices> os,
                                                    UserData snapshot);

// Saves the snapshot once, as a task of its own, and counts it as a pending final save until
// it ends; it never gives way.
void spawn_final_save(std::shared_ptr<Storage> storage, UserData snapshot);

// Waits until no final save is pending, at most `limit`; false when the limit passed first.
asio::awaitable<bool> wait_for_final_saves(std::chrono::steady_clock::duration limit);

}  // namespace tavirin::process
