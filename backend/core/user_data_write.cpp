// The writer of "user-data.json": compact, every key always written, in a fixed order; whole, or
// a piece at a time.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_string.hpp"
#include "core/user_data.hpp"

namespace tavirin {

namespace {

// The output of UserDataPieces: each item's bytes as segments, its strings left as they are, to
// be escaped a piece at a time when given.
class Segments {
public:
    explicit Segments(std::vector<UserDataPieces::Segment>& list) : list_(list) {}

    Segments& operator+=(std::string_view text) {
        literal().append(text);
        return *this;
    }
    Segments& operator+=(char c) {
        literal().push_back(c);
        return *this;
    }
    void string(std::string_view text) {
        *this += '"';
        list_.push_back(UserDataPieces::Segment{.literal = {}, .text = text, .is_text = true});
        *this += '"';
    }

private:
    std::string& literal() {
        if (list_.empty() || list_.back().is_text) list_.emplace_back();
        return list_.back().literal;
    }

    std::vector<UserDataPieces::Segment>& list_;
};

// Writes into a std::string, into Segments, or into a SizeOnly to learn how much room the
// document needs. That sizing pass counts each string exactly (the strings are what may be
// long) but takes the longest form of each id and time instead of making it: making them is
// most of the writing's time.
template <class Out>
class Writer {
public:
    static constexpr bool sizing = std::is_same_v<Out, SizeOnly>;
    // 2^128 - 1 has 39 digits; the longest time is "+262142-12-31T23:59:60.999999999Z".
    static constexpr std::size_t longest_id = 39;
    static constexpr std::size_t longest_time = 33;

    explicit Writer(Out& out) : out_(out) {}

    void raw(std::string_view text) { out_ += text; }

    void key(std::string_view name) {
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }

    // Escaped as the JSON library escapes it, in place.
    void string(std::string_view text) {
        if constexpr (std::is_same_v<Out, Segments>) {
            out_.string(text);
        } else {
            append_json_string(out_, text);
        }
    }

    void u64(std::uint64_t value) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        out_ += std::string_view(buf, static_cast<std::size_t>(end - buf));
    }

    void u128(DeviceId value) {
        if constexpr (sizing) {
            out_.size += longest_id;
        } else {
            out_ += device_id_text(value);
        }
    }
    void i64(std::int64_t value) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        out_ += std::string_view(buf, static_cast<std::size_t>(end - buf));
    }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void time(const UtcTime& value) {
        out_ += '"';
        if constexpr (sizing) {
            out_.size += longest_time;
        } else {
            out_ += format_rfc3339(value);
        }
        out_ += '"';
    }

    void uri(const Uri& uri) {
        raw("{");
        key("inner");
        if (uri.inner) {
            raw("{");
            key(uri_form_name(uri.inner->form));
            string(uri.inner->text);
            raw("}}");
        } else {
            raw("null}");
        }
    }

    void sync_record(const SyncRecord& record) {
        static constexpr const char* actions[] = {"\"Pause\"", "\"Resume\"", "\"Complete\""};
        raw("{");
        key("ts");
        time(record.ts);
        raw(",");
        key("action");
        raw(actions[static_cast<int>(record.action)]);
        raw("}");
    }

    template <class File>
    void file_fields(const File& file) {
        key("peer");
        u128(file.peer);
        raw(",");
        key("name");
        string(file.name);
        raw(",");
        key("size");
        if (file.size) {
            u64(*file.size);
        } else {
            raw("null");
        }
        raw(",");
        key("transferred");
        u64(file.transferred);
        raw(",");
        key("sync_record");
        sync_record(file.sync_record);
        raw(",");
        key("ts");
        time(file.ts);
    }

    // A record without a partial file is written as before this field came.
    void record(const IncomingFile& file) {
        raw("{");
        file_fields(file);
        if (file.partial_dir) {
            raw(",");
            key("partial_dir");
            uri(*file.partial_dir);
        }
        raw("}");
    }

    // A record whose receiver holds no bytes of a known version is written as before this
    // field came.
    void record(const OutgoingFile& file) {
        raw("{");
        file_fields(file);
        raw(",");
        key("uri");
        uri(file.uri);
        if (file.sent_version) {
            raw(",");
            key("sent_version");
            raw("{");
            key("size");
            u64(file.sent_version->size);
            raw(",");
            key("modified_sec");
            i64(file.sent_version->modified_sec);
            raw(",");
            key("modified_nsec");
            i64(file.sent_version->modified_nsec);
            raw("}");
        }
        raw("}");
    }

    void record(const TextMessage& text) {
        raw("{");
        key("peer");
        u128(text.peer);
        raw(",");
        key("ts");
        time(text.ts);
        raw(",");
        key("direction");
        raw(text.direction == Direction::Outgoing ? "\"Outgoing\"" : "\"Incoming\"");
        raw(",");
        key("text");
        string(text.text.str());
        raw(",");
        key("copied");
        boolean(text.copied);
        raw(",");
        key("delivery_status");
        raw(text.delivery_status == DeliveryStatus::NotDelivered ? "\"NotDelivered\""
                                                                 : "\"Delivered\"");
        raw("}");
    }

    // The `i`th entry of a list of records.
    template <class Record>
    void pair(std::size_t i, const std::pair<RecordId, Record>& entry) {
        raw(i == 0 ? "[" : ",[");
        u64(entry.first);
        raw(",");
        record(entry.second);
        raw("]");
    }

    // The `i`th entry of the known devices.
    void device(std::size_t i, const Device& device) {
        raw(i == 0 ? "{" : ",{");
        key("id");
        u128(device.id);
        raw(",");
        key("name");
        string(device.name);
        raw("}");
    }

private:
    Out& out_;
};

// The document is a row of items: the head up to the incoming list, each entry of the four
// lists, and what stands between and after them; write_item writes one whole.
std::size_t item_count(const UserData& data) {
    return data.incoming.size() + data.outgoing.size() + data.text_messages.size() +
           data.seen_devices.size() + 5;
}

template <class Out>
void write_item(const UserData& data, std::size_t item, Out& out) {
    Writer<Out> w(out);
    if (item == 0) {
        w.raw("{");
        w.key("uuid");
        w.u128(data.uuid);
        w.raw(",");
        w.key("name");
        w.string(data.name);
        w.raw(",");
        w.key("downloads_dir");
        if (data.downloads_dir) {
            w.uri(*data.downloads_dir);
        } else {
            w.raw("null");
        }
        w.raw(",");
        w.key("prevent_screen_lock");
        if (data.prevent_screen_lock) {
            w.boolean(*data.prevent_screen_lock);
        } else {
            w.raw("null");
        }
        w.raw(",");
        w.key("incoming");
        w.raw("[");
        return;
    }
    item -= 1;
    if (item < data.incoming.size()) return w.pair(item, data.incoming[item]);
    item -= data.incoming.size();
    if (item == 0) {
        w.raw("],");
        w.key("outgoing");
        w.raw("[");
        return;
    }
    item -= 1;
    if (item < data.outgoing.size()) return w.pair(item, data.outgoing[item]);
    item -= data.outgoing.size();
    if (item == 0) {
        w.raw("],");
        w.key("text_messages");
        w.raw("[");
        return;
    }
    item -= 1;
    if (item < data.text_messages.size()) return w.pair(item, data.text_messages[item]);
    item -= data.text_messages.size();
    if (item == 0) {
        w.raw("],");
        w.key("name_is_asked");
        w.boolean(data.name_is_asked);
        w.raw(",");
        w.key("seen_devices");
        w.raw("[");
        return;
    }
    item -= 1;
    if (item < data.seen_devices.size()) return w.device(item, data.seen_devices[item]);
    w.raw("],");
    w.key("confirm_incoming_file_removal");
    w.boolean(data.confirm_incoming_file_removal);
    w.raw(",");
    w.key("last_run_version");
    if (data.last_run_version) {
        w.string(data.last_run_version->text);
    } else {
        w.raw("null");
    }
    w.raw("}");
}

template <class Out>
void write_document(const UserData& data, Out& out) {
    const std::size_t items = item_count(data);
    for (std::size_t i = 0; i < items; ++i) write_item(data, i, out);
}

}  // namespace

void user_data_serialize(const UserData& data, std::string& out) {
    // Room for the whole document first, so that the string is made once: the texts alone may
    // take tens of MiB, and a string that outgrows its room doubles it.
    SizeOnly room;
    write_document(data, room);
    out.reserve(out.size() + room.size);
    write_document(data, out);
}

UserDataPieces::UserDataPieces(const UserData& data) : data_(data), items_(item_count(data)) {}

bool UserDataPieces::done() const {
    return item_ == items_ && segment_ == segments_.size();
}

void UserDataPieces::next(std::string& out, std::size_t most) {
    const std::size_t end = out.size() + most;
    while (out.size() < end) {
        if (segment_ == segments_.size()) {
            if (item_ == items_) return;
            segments_.clear();
            segment_ = 0;
            at_ = 0;
            Segments segments(segments_);
            write_item(data_, item_++, segments);
            continue;
        }
        const Segment& segment = segments_[segment_];
        const std::size_t room = end - out.size();
        if (segment.is_text) {
            at_ = append_json_chars(out, segment.text, at_, room);
            if (at_ < segment.text.size()) return;  // the next character's form does not fit
        } else {
            const std::size_t n = std::min(room, segment.literal.size() - at_);
            out.append(segment.literal, at_, n);
            at_ += n;
            if (at_ < segment.literal.size()) return;
        }
        ++segment_;
        at_ = 0;
    }
}

}  // namespace tavirin
