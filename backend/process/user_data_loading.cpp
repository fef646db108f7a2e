/*
 * Turns the stored settings into a usable record, or into a failure that stops the start. The load
 * reads the whole file into memory and parses it; when parsing fails, it logs an excerpt, copies
 * the bytes aside and only then overwrites the file with defaults. One open handle serves both the
 * read and the reset, which is why the shared rewrite helper rewinds and truncates before it
 * writes.
 */
#include "process/user_data_loading.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <span>

#include "core/ta_error.hpp"
#include "core/time.hpp"
#include "core/user_data.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/user_data_saving.hpp"

namespace tavirin::process {
namespace {

// A short read only adds what arrived; zero bytes is what marks the end. An error drops everything
// gathered so far.
asio::awaitable<Result<std::string>> read_all(AsyncFile& file) {
    std::string content;
    std::array<std::byte, 65536> buffer;
    for (;;) {
        auto got = co_await file.read(buffer);
        if (!got) co_return std::move(got).error();
        if (*got == 0) co_return content;
        content.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

// The file holds exactly `text` afterwards.
asio::awaitable<Result<void>> replace_content(AsyncFile& file, std::string_view text) {
    // After read_all the position stands at the end of the old content, so without the seek the
    // new text would not start at byte 0.
    auto at_start = co_await file.seek(AsyncFile::Whence::Start, 0);
    if (!at_start) co_return std::move(at_start).error();
    // Emptied before the write, or a text shorter than the old content would leave the old tail
    // behind it.
    auto emptied = co_await file.set_len(0);
    if (!emptied) co_return emptied;
    auto written = co_await write_all(file, text);
    if (!written) co_return written;
    auto synced = co_await file.sync_all();
    co_return synced;
}

// Never fatal: a copy that fails is logged and start-up goes on.
asio::awaitable<void> keep_aside(OsServices& os, std::string_view content) {
    const std::string name = bad_copy_name(UtcTime::now());
    auto opened = co_await os.create_in_data_dir(name);
    if (!opened) {
        TAVIRIN_LOG(error, main_log_target, "failed to keep the invalid user data as {}, {}", name,
                    error_display(opened.error()));
        co_return;
    }
    // This also syncs the copy, so a copy that succeeds is flushed before the caller empties the
    // original.
    auto copied = co_await replace_content((*opened)->file(), content);
    if (!copied) {
        TAVIRIN_LOG(error, main_log_target, "failed to keep the invalid user data as {}, {}", name,
                    error_display(copied.error()));
        co_return;
    }
    TAVIRIN_LOG(error, main_log_target, "invalid user data kept as {}", name);
}

}  // namespace

// Zero-padded fields, largest unit first, make the names sort by time. Nanoseconds are cut, not
// rounded: 250'999'999 gives 250.
std::string bad_copy_name(const UtcTime& now) {
    const CivilTime c = now.civil();
    return fmt::format("{}.bad-{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", user_data_file, c.year,
                       c.month, c.day, c.hour, c.minute, c.second, c.nanos / 1'000'000);
}

// The cut counts bytes and may split a character: "abcé" with limit 4 keeps only the first byte of
// "é", which becomes U+FFFD before the ellipsis.
std::string loggable_text(std::string_view bytes, std::size_t limit) {
    const bool cut = bytes.size() > limit;
    if (cut) bytes = bytes.substr(0, limit);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The shifts leave just the marker bits of a lead byte: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte such as 0x82 matches no case and gets 0.
        std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
        // The length check keeps the loop below from reading past the end when the text stops
        // inside a sequence.
        bool valid = len != 0 && i + len <= bytes.size();
        std::uint32_t cp = len == 1   ? b
                           : len == 2 ? (b & 0x1F)
                           : len == 3 ? (b & 0x0F)
                                      : (b & 0x07);
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            valid = (c & 0xC0) == 0x80;
            // Each continuation byte adds six bits: for C3 A9, 3 << 6 is 0xC0, and with 0x29 that
            // makes 0xE9.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        if (valid &&
            ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
             (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (valid) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so that a valid character right after a broken sequence
            // survives: E2 82 41 gives two replacement marks and then "A".
            ++i;
        }
    }
    if (cut) out += "\xE2\x80\xA6";
    return out;
}

asio::awaitable<Result<UserData>> load_user_data(OsServices& os) {
    const TaError not_loaded = TaError::other(std::string(user_data_not_loaded_text));
    auto opened = co_await os.open_in_data_dir(user_data_file);
    // A reason the user can act on (a link in the file's place) is told with the failed start;
    // reading would meet it too. "not found" (no folder could be made) says nothing more.
    if (!opened && opened.error().kind() == TaError::Kind::UserFriendly &&
        opened.error() != error_from_errno(ENOENT)) {
        TAVIRIN_LOG(error, main_log_target, "unable to open config file, {}",
                    error_display(opened.error()));
        co_return TaError::other(
            fmt::format("{}, {}", user_data_not_loaded_text, opened.error().text()));
    }
    if (!opened) {
        // A folder this process may only read (a read-only mount, files of another user) still
        // holds the user's data: the back end runs with it, and each save fails with its line.
        auto for_reading = co_await os.read_in_data_dir(user_data_file);
        if (!for_reading) {
            TAVIRIN_LOG(error, main_log_target, "unable to open config file, {}",
                        error_display(opened.error()));
            co_return not_loaded;
        }
        TAVIRIN_LOG(warn, main_log_target, "the config file can only be read, {}",
                    error_display(opened.error()));
        opened = std::move(for_reading);
    }
    std::unique_ptr<OsFile> file = std::move(*opened);
    TAVIRIN_LOG(trace, main_log_target, "read and apply stored settings");

    auto content = co_await read_all(file->file());
    if (!content) {
        TAVIRIN_LOG(error, main_log_target, "unable to read config file, {}",
                    error_display(content.error()));
        co_return not_loaded;
    }
    auto parsed = user_data_deserialize(*content);
    if (parsed) co_return std::move(*parsed);

    TAVIRIN_LOG(error, main_log_target, "invalid user data, {}, {}", parsed.error().text(),
                loggable_text(*content, bad_content_log_limit));
    // Must come before the reset, which destroys the original bytes. An empty file has nothing
    // worth keeping.
    if (!content->empty()) co_await keep_aside(os, *content);
    TAVIRIN_LOG(trace, main_log_target, "resetting user data");
    UserData fresh = default_user_data();
    std::string text;
    user_data_serialize(fresh, text);
    // Written in place through the open handle, not by the temporary file and rename of a normal
    // save.
    auto written = co_await replace_content(file->file(), text);
    if (!written) {
        TAVIRIN_LOG(error, main_log_target, "unable to reset config file, {}",
                    error_display(written.error()));
        co_return not_loaded;
    }
    // Reached only after the defaults were written and synced, so the record returned matches the
    // file.
    co_return fresh;
}

}  // namespace tavirin::process
