// The reader of "user-data.json": the records of the file, each an object with its keys in any
// order (unknown keys skipped, a known key twice refused) or an array of its values in order.

#include <array>

#include "core/user_data.hpp"
#include "core/user_data_walker.hpp"

namespace tavirin {

namespace {

using user_data_json::expected_names;
using user_data_json::Field;
using user_data_json::find_name;
using user_data_json::Tok;

constexpr std::array<std::string_view, 3> sync_action_names = {"Pause", "Resume", "Complete"};
constexpr std::array<std::string_view, 2> direction_names = {"Incoming", "Outgoing"};
constexpr std::array<std::string_view, 2> delivery_status_names = {"Delivered", "NotDelivered"};
// uri_inner() casts the index of a name to Uri::Form, so the order here must be that of the
// enumerators.
constexpr std::array<std::string_view, 4> uri_form_names = {"PathUri", "AppleBookmarkUri",
                                                            "AppleFileUri", "AndroidUri"};

// Says what each record holds, while the inherited walker handles tokens and nesting. The methods
// return false on failure and callers pass that up at once, so no reading goes on after an error;
// what was read into `out` until then may be incomplete.
class Reader : public user_data_json::Walker {
public:
    using Walker::Walker;

    bool document(UserData& out) { return user_data(out) && at_end(); }

private:
    // Takes null for no uri, or an object with one key that names the form, as in {"PathUri":
    // "/tmp/a"}. Apart from null, `out` is set only after the object has closed, so a failure
    // leaves it as it was.
    bool uri_inner(std::optional<Uri::Inner>& out) {
        Tok tok;
        if (!value(tok)) return false;
        auto unknown = [&](std::string_view name, size_t end) {
            return fail("unknown variant `" + std::string(name) + "`, expected " +
                            expected_names(uri_form_names),
                        end);
        };
        if (tok == Tok::Null) {
            // The token was only peeked at; left there, it would be read again as whatever
            // follows.
            lex_.take();
            out.reset();
            return true;
        }
        if (tok == Tok::String) {
            // A bare string is refused either way; a known form without its text gets its own
            // message.
            if (find_name(uri_form_names, lex_.string())) {
                return fail("invalid type: unit variant, expected newtype variant", lex_.end());
            }
            return unknown(lex_.string(), lex_.end());
        }
        // key_end keeps the place of the key for the error, as lex_.end() speaks of the token last
        // peeked.
        std::string key;
        size_t key_end = 0;
        if (!open_one_key_object(tok, key, key_end)) return false;
        std::optional<size_t> form = find_name(uri_form_names, key);
        if (!form) return unknown(key, key_end);
        Uri::Inner inner{static_cast<Uri::Form>(*form), {}};
        if (!string(inner.text) || !close_one_key_object()) return false;
        out = std::move(inner);
        return true;
    }

    bool uri(Uri& out) {
        static constexpr std::array<Field, 1> fields{{{"inner", false}}};
        // Start empty: "inner" is not required, and a record without it must not keep an older
        // value.
        out = Uri{};
        return record("Uri", fields, 1, [&](size_t) { return uri_inner(out.inner); });
    }

    bool sync_record(SyncRecord& out) {
        static constexpr std::array<Field, 2> fields{{{"ts", true}, {"action", true}}};
        // The callback gets the index of a field in `fields`, so the order of the table and the
        // tests here go together.
        return record("SyncRecord", fields, 2, [&](size_t i) {
            if (i == 1) return variant(out.action, sync_action_names);
            if (!time(out.ts)) return false;
            // Sync records are compared and sent in whole milliseconds.
            out.ts = out.ts.truncated_to_millis();
            return true;
        });
    }

    // file_field() reads the first six by index, and both kinds of file copy entries from here by
    // index. Moving an entry affects all three, and also the order in which a file written as an
    // array is read.
    static constexpr std::array<Field, 7> file_fields{{{"peer", true},
                                                       {"name", true},
                                                       {"size", false},
                                                       {"transferred", true},
                                                       {"sync_record", true},
                                                       {"ts", true},
                                                       {"uri", true}}};

    // Reads fields 0 to 5, which incoming and outgoing files share. Index 5, the time, falls to
    // `default`, so callers must deal with 6 and above first; otherwise such a field would be read
    // as a time.
    template <class File>
    bool file_field(File& out, size_t i) {
        switch (i) {
            case 0:
                return u128(out.peer);
            case 1:
                return string(out.name);
            case 2:
                return optional(out.size, [&](std::uint64_t& v) { return u64(v); });
            case 3:
                return u64(out.transferred);
            case 4:
                return sync_record(out.sync_record);
            default:
                return time(out.ts);
        }
    }

    // "partial_dir" came later: files without it read as before.
    bool incoming(IncomingFile& out) {
        // Takes six of the shared entries and leaves out "uri"; here index 6 is "partial_dir".
        static constexpr std::array<Field, 7> fields{file_fields[0],
                                                     file_fields[1],
                                                     file_fields[2],
                                                     file_fields[3],
                                                     file_fields[4],
                                                     file_fields[5],
                                                     Field{"partial_dir", false}};
        return record("IncomingFile", fields, 6, [&](size_t i) {
            if (i == 6) return optional(out.partial_dir, [&](Uri& v) { return uri(v); });
            return file_field(out, i);
        });
    }

    bool file_version(FileVersion& out) {
        static constexpr std::array<Field, 3> fields{
            {{"size", true}, {"modified_sec", true}, {"modified_nsec", true}}};
        return record("FileVersion", fields, 3, [&](size_t i) {
            if (i == 0) return u64(out.size);
            return i64(i == 1 ? out.modified_sec : out.modified_nsec);
        });
    }

    // "sent_version" came later: files without it read as before.
    bool outgoing(OutgoingFile& out) {
        // The seven shared entries keep their index, so 6 is "uri", and "sent_version" follows as
        // 7.
        static constexpr std::array<Field, 8> fields{
            file_fields[0], file_fields[1], file_fields[2], file_fields[3],
            file_fields[4], file_fields[5], file_fields[6], Field{"sent_version", false}};
        return record("OutgoingFile", fields, 7, [&](size_t i) {
            if (i == 7)
                return optional(out.sent_version, [&](FileVersion& v) { return file_version(v); });
            return i == 6 ? uri(out.uri) : file_field(out, i);
        });
    }

    bool text(TextMessage& out) {
        static constexpr std::array<Field, 6> fields{{{"peer", true},
                                                      {"ts", true},
                                                      {"direction", true},
                                                      {"text", true},
                                                      {"copied", true},
                                                      {"delivery_status", true}}};
        return record("TextMessage", fields, 6, [&](size_t i) {
            switch (i) {
                case 0:
                    return u128(out.peer);
                case 1:
                    return time(out.ts);
                case 2:
                    return variant(out.direction, direction_names);
                case 3: {
                    // Read into a local first, so `out.text` changes only when the whole string
                    // was good.
                    std::string text;
                    if (!string(text)) return false;
                    out.text = std::move(text);
                    return true;
                }
                case 4:
                    return boolean(out.copied);
                default:
                    return variant(out.delivery_status, delivery_status_names);
            }
        });
    }

    bool device(Device& out) {
        static constexpr std::array<Field, 2> fields{{{"id", true}, {"name", true}}};
        return record("Device", fields, 2,
                      [&](size_t i) { return i == 0 ? u128(out.id) : string(out.name); });
    }

    // [[id, record], ...]
    template <class Record, class Read>
    bool pairs(std::vector<std::pair<RecordId, Record>>& out, Read&& read_record) {
        // Entries of an earlier read must not stay in front of the new ones.
        out.clear();
        return sequence([&] {
            static constexpr std::string_view tuple = "a tuple of size 2";
            Tok tok;
            if (!value(tok)) return false;
            if (tok != Tok::BeginArray) return invalid_type(tok, tuple);
            if (!enter('a')) return false;
            std::pair<RecordId, Record> entry{};
            bool first = true, more = true;
            // `first` and `more` carry the state of the array between calls. An array that ends
            // early is reported with the count it had: [] gives 0 and [7] gives 1.
            for (size_t i = 0; i < 2; ++i) {
                if (!next_element(first, more)) return false;
                if (!more) return invalid_length(i, tuple);
                if (!(i == 0 ? u64(entry.first) : read_record(entry.second))) return false;
            }
            if (!close_fixed()) return false;
            // Added only when whole. Ids are not compared, so two entries with one id are both
            // kept, in the order of the input.
            out.push_back(std::move(entry));
            return true;
        });
    }

    // A text the version parser does not take is read as absent: a bad version must never
    // make the device's identity unreadable.
    bool version(std::optional<Version>& out) {
        Tok tok;
        if (!value(tok)) return false;
        // Cleared first, so null and a text that does not parse both end as absent.
        out.reset();
        // A wrong type is still an error; only the content of a string is forgiven.
        if (tok != Tok::Null && tok != Tok::String) return invalid_type(tok, "a string");
        if (tok == Tok::String) {
            // Parsed before take(): lex_.string() is the tokenizer's buffer and lasts only until
            // the next scan.
            if (Result<Version> parsed = parse_version(lex_.string())) out = std::move(*parsed);
        }
        lex_.take();
        return true;
    }

    // Index in the table, case number and, in the array form, position are the same thing, so
    // putting a field anywhere but at the end changes how existing arrays are read.
    bool user_data(UserData& out) {
        static constexpr std::array<Field, 11> fields{{{"uuid", true},
                                                       {"name", true},
                                                       {"downloads_dir", false},
                                                       {"prevent_screen_lock", false},
                                                       {"incoming", true},
                                                       {"outgoing", true},
                                                       {"text_messages", false},
                                                       {"name_is_asked", false},
                                                       {"seen_devices", false},
                                                       {"confirm_incoming_file_removal", false},
                                                       {"last_run_version", false}}};
        // The first six fields end with "outgoing", the last one marked true.
        return record("UserData", fields, 6, [&](size_t i) {
            switch (i) {
                case 0:
                    return u128(out.uuid);
                case 1:
                    return string(out.name);
                case 2:
                    return optional(out.downloads_dir, [&](Uri& v) { return uri(v); });
                case 3:
                    return optional(out.prevent_screen_lock, [&](bool& v) { return boolean(v); });
                case 4:
                    return pairs(out.incoming, [&](IncomingFile& v) { return incoming(v); });
                case 5:
                    return pairs(out.outgoing, [&](OutgoingFile& v) { return outgoing(v); });
                case 6:
                    return pairs(out.text_messages, [&](TextMessage& v) { return text(v); });
                case 7:
                    return boolean(out.name_is_asked);
                case 8:
                    out.seen_devices.clear();
                    // Each device is filled in place in the vector. A failed read leaves a
                    // half-filled last one, which goes away with the whole UserData in
                    // user_data_deserialize().
                    return sequence([&] { return device(out.seen_devices.emplace_back()); });
                case 9:
                    return boolean(out.confirm_incoming_file_removal);
                default:
                    return version(out.last_run_version);
            }
        });
    }
};

}  // namespace

Result<UserData, UserDataError> user_data_deserialize(std::string_view input) {
    // The JSON library would skip a byte-order mark; this file never has one.
    if (!input.empty() && static_cast<unsigned char>(input[0]) == 0xef) {
        // No JSON document starts with the byte 0xef, so refusing it costs no valid input; the
        // place is that first byte.
        return UserDataError{"expected value", 1, 1};
    }
    Reader reader(input);
    // Local, so that a caller gets a complete document or an error, and no partly read data.
    UserData data;
    if (!reader.document(data)) return reader.error();
    return data;
}

}  // namespace tavirin
