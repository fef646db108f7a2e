/*
 * Checks the JSON form of a UserData document: the bytes written, the input accepted, and the
 * messages and places reported when input is refused. Some tests put a document together as text,
 * read it with user_data_deserialize and compare the fields or the error; others fill a UserData,
 * write it and read it back. Small helpers carry this path: `minimal` and with() make the text,
 * read_ok() and read_error() take the two outcomes, and write() gives the bytes. The tests share
 * only constants and helpers, so they can run in any order, and the random ones use generators
 * with fixed seeds.
 */
#include "core/user_data.hpp"

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/json_string.hpp"

namespace tavirin {
namespace {

// The example document, one line.
constexpr std::string_view example =
    R"({"uuid":204817733461209885917032174562095588213,"name":"Study laptop",)"
    R"("downloads_dir":{"inner":{"PathUri":"D:\\Shared\\Inbox"}},"prevent_screen_lock":null,)"
    R"("incoming":[[1,{"peer":95040581177398530218836432275813405971,"name":"report.pdf","size":52428800,)"
    R"("transferred":1048576,"sync_record":{"ts":"2024-06-30T08:15:42.317Z","action":"Resume"},)"
    R"("ts":"2024-06-30T08:15:40.002345600Z"}]],"outgoing":[],)"
    R"("text_messages":[[2,{"peer":95040581177398530218836432275813405971,"ts":"2024-06-30T08:16:05.118204300Z",)"
    R"("direction":"Outgoing","text":"on my way","copied":false,"delivery_status":"NotDelivered"}]],)"
    R"("name_is_asked":true,"seen_devices":[{"id":95040581177398530218836432275813405971,"name":"Kitchen desktop"}],)"
    R"("confirm_incoming_file_removal":true,"last_run_version":"1.5.4"})";

// Left without its closing brace so that a test can end it with "}" or add members first through
// with(). On its own it is not valid JSON.
constexpr std::string_view minimal = R"({"uuid":7,"name":"n","incoming":[],"outgoing":[])";

// Builds the id digit by digit because C++ has no literal for an integer this wide. The text must
// hold decimal digits only: other characters and overflow are not checked.
DeviceId id_from_text(std::string_view digits) {
    DeviceId id = 0;
    for (char c : digits) id = id * 10 + static_cast<unsigned>(c - '0');
    return id;
}

std::string write(const UserData& data) {
    std::string out;
    user_data_serialize(data, out);
    return out;
}

// A failed read is recorded as a non-fatal failure and gives a default UserData, so the calling
// test goes on with empty lists. Callers that index into a list therefore need to know that it has
// entries.
UserData read_ok(std::string_view text) {
    Result<UserData, UserDataError> data = user_data_deserialize(text);
    EXPECT_TRUE(data.ok()) << text << "\n" << (data.ok() ? "" : data.error().text());
    return data.ok() ? *data : UserData{};
}

// Returns "ok" for a successful read, so one comparison covers both outcomes and a document
// accepted by mistake shows up as a mismatch. Line and column are dropped here;
// SyntaxErrorsWithPlace checks those.
std::string read_error(std::string_view text) {
    Result<UserData, UserDataError> data = user_data_deserialize(text);
    return data.ok() ? "ok" : data.error().message;
}

// `minimal` with more members.
std::string with(std::string_view members) {
    // The members go in as raw JSON after `outgoing`, so a test can pass several, repeat a key or
    // pass a broken value.
    return std::string(minimal) + "," + std::string(members) + "}";
}

// Reading and writing must give back the same bytes, which fixes the order of the keys, the
// absence of spaces and the number of fraction digits in times.
TEST(UserData, ExampleRoundTripsByteForByte) {
    UserData data = read_ok(example);
    EXPECT_EQ(data.uuid, id_from_text("204817733461209885917032174562095588213"));
    EXPECT_EQ(data.downloads_dir, Uri::from_path("D:\\Shared\\Inbox"));
    EXPECT_FALSE(data.prevent_screen_lock.has_value());
    // ASSERT rather than EXPECT, since the next line indexes the list and must not run when it is
    // empty.
    ASSERT_EQ(data.incoming.size(), 1u);
    const IncomingFile& file = data.incoming[0].second;
    EXPECT_EQ(file.size, 52428800u);
    EXPECT_EQ(file.sync_record.action, SyncAction::Resume);
    // The fraction .002345600 s is 2,345,600 ns. It is written back with nine digits, trailing
    // zeros included, while the sync record's .317 keeps three.
    EXPECT_EQ(file.ts.nanos(), 2345600u);
    // The document has no key for the status; a transfer read from a file starts out as paused.
    EXPECT_EQ(file.status, TransferState::Paused);
    ASSERT_EQ(data.text_messages.size(), 1u);
    EXPECT_EQ(data.text_messages[0].first, 2u);
    EXPECT_EQ(data.text_messages[0].second.delivery_status, DeliveryStatus::NotDelivered);
    ASSERT_TRUE(data.last_run_version.has_value());
    EXPECT_EQ(data.last_run_version->text, "1.5.4");
    EXPECT_EQ(write(data), example);
}

TEST(UserData, MinimalDocumentTakesDefaults) {
    UserData data = read_ok(std::string(minimal) + "}");
    UserData expected;
    expected.uuid = 7;
    expected.name = "n";
    EXPECT_EQ(data, expected);
    // Checked by itself because the comparison above sets a default against a default and would
    // pass whichever value both held.
    EXPECT_TRUE(data.confirm_incoming_file_removal);
    // Members that were absent from the input are written out all the same, as null, an empty list
    // or their default, so the output has the full set of 11 keys.
    EXPECT_EQ(write(data),
              R"({"uuid":7,"name":"n","downloads_dir":null,"prevent_screen_lock":null,)"
              R"("incoming":[],"outgoing":[],"text_messages":[],"name_is_asked":false,)"
              R"("seen_devices":[],"confirm_incoming_file_removal":true,"last_run_version":null})");
}

TEST(UserData, DeviceIdsAreExact) {
    // This is 2^128 - 1, the largest id. A reader that went through a double or a 64-bit integer
    // would lose digits of it.
    const std::string max = "340282366920938463463374607431768211455";
    UserData data = read_ok(R"({"uuid":)" + max + R"(,"name":"n","incoming":[],"outgoing":[]})");
    EXPECT_EQ(data.uuid, absl::Uint128Max());
    EXPECT_NE(write(data).find(max), std::string::npos);
    // 2^64 is the first value that needs the upper half: high word 1, low word 0.
    EXPECT_EQ(
        read_ok(R"({"uuid":18446744073709551616,"name":"","incoming":[],"outgoing":[]})").uuid,
        absl::MakeUint128(1, 0));

    struct Case {
        std::string uuid, error;
    };
    // The reader takes the integer digits of an id and stops there. For 1.5 it has read 1 when it
    // meets the dot, so the complaint is about the missing separator, not the number. 1e400 fails
    // in the same way as 1e3, because the exponent is never looked at. A leading zero followed by
    // a digit is an invalid number.
    const Case cases[] = {
        {"340282366920938463463374607431768211456", "number out of range"},
        {"-1", "number out of range"},
        {"\"7\"", "invalid number"},
        {"null", "invalid number"},
        {"01", "invalid number"},
        {"1.5", "expected `,` or `}`"},
        {"1e3", "expected `,` or `}`"},
        {"1e400", "expected `,` or `}`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            read_error(R"({"name":"n","uuid":)" + c.uuid + R"(,"incoming":[],"outgoing":[]})"),
            c.error)
            << c.uuid;
    }
}

TEST(UserData, ShapeErrors) {
    // A complete record, so that the row with a third tuple element fails on that extra element
    // and not on something inside the record.
    const std::string incoming_file =
        R"({"peer":1,"name":"a","size":null,"transferred":0,)"
        R"("sync_record":{"ts":"2024-01-01T00:00:00Z","action":"Pause"},"ts":"2024-01-01T00:00:00Z"})";
    struct Case {
        std::string text, error;
    };
    // A struct may also be given as an array of its fields in order, which is why the array rows
    // complain about length and not type. UserData has 11 fields: five elements are reported as
    // too short, while a twelfth is found as trailing characters after the last field. Pairs
    // follow the same pattern, with one element too short and three trailing.
    const Case cases[] = {
        {R"({"uuid":7,"name":"n","outgoing":[]})", "missing field `incoming`"},
        {R"({"uuid":7,"name":"n","incoming":[],"outgoing":[],"name":"n"})",
         "duplicate field `name`"},
        {with(R"("downloads_dir":null,"downloads_dir":null)"), "duplicate field `downloads_dir`"},
        {R"({"uuid":7,"name":"n","incoming":[[1]],"outgoing":[]})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"uuid":7,"name":"n","incoming":[[1,)" + incoming_file + R"(,3]],"outgoing":[]})",
         "trailing characters"},
        {R"({"uuid":7,"name":"n","incoming":{},"outgoing":[]})",
         "invalid type: map, expected a sequence"},
        {R"({"uuid":7,"name":5,"incoming":[],"outgoing":[]})",
         "invalid type: integer `5`, expected a string"},
        {with(R"("name_is_asked":"yes")"), R"(invalid type: string "yes", expected a boolean)"},
        {with(R"("name_is_asked":null)"), "invalid type: null, expected a boolean"},
        {with(R"("seen_devices":[{"id":1}])"), "missing field `name`"},
        {with(R"("seen_devices":[[1]])"),
         "invalid length 1, expected struct Device with 2 elements"},
        {with(R"("downloads_dir":"x")"), R"(invalid type: string "x", expected struct Uri)"},
        {"[7,\"n\",null,null,[]]", "invalid length 5, expected struct UserData with 11 elements"},
        {"[7,\"n\",null,null,[],[],[],false,[],true,null,0]", "trailing characters"},
        {"5", "invalid type: integer `5`, expected struct UserData"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(UserData, TransferFields) {
    const std::string sync = R"("sync_record":{"ts":"2024-01-01T00:00:00Z","action":"Complete"})";
    // Leaves out `size` and adds an unknown key with a nested value, so the reader has to step
    // over a whole subtree to find the end of the record.
    const std::string in = R"({"peer":1,"name":"a","transferred":5,)" + sync +
                           R"(,"ts":"2024-01-01T00:00:00Z","extra":[1,{"x":null}]})";
    // A transfer without size reads with an unknown size; an unknown key is skipped.
    UserData data = read_ok(R"({"uuid":7,"name":"n","outgoing":[],"incoming":[[3,)" + in + "]]}");
    ASSERT_EQ(data.incoming.size(), 1u);
    EXPECT_FALSE(data.incoming[0].second.size.has_value());
    EXPECT_EQ(data.incoming[0].second.transferred, 5u);

    // Unlike an incoming file's `size`, the `uri` of an outgoing file has to be there; leaving it
    // out is an error, not an empty Uri.
    const std::string out_no_uri = R"({"peer":1,"name":"a","size":9,"transferred":5,)" + sync +
                                   R"(,"ts":"2024-01-01T00:00:00Z"})";
    EXPECT_EQ(
        read_error(R"({"uuid":7,"name":"n","incoming":[],"outgoing":[[1,)" + out_no_uri + "]]}"),
        "missing field `uri`");

    struct Case {
        std::string size, error;
    };
    // The message depends on how the number was first read. -5 is an integer outside the range, so
    // its value is at fault; 1.5 is a floating point number, so its type is. 18446744073709551616
    // is 2^64, one more than u64 holds, and is reported as the double it was read as. 1e400 does
    // not fit a double either and fails before the type is looked at.
    const Case sizes[] = {
        {"-5", "invalid value: integer `-5`, expected u64"},
        {"1.5", "invalid type: floating point `1.5`, expected u64"},
        {"18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"true", "invalid type: boolean `true`, expected u64"},
        {"1e400", "number out of range"},
    };
    for (const Case& c : sizes) {
        std::string file = R"({"peer":1,"name":"a","size":)" + c.size + R"(,"transferred":5,)" +
                           sync + R"(,"ts":"2024-01-01T00:00:00Z"})";
        EXPECT_EQ(
            read_error(R"({"uuid":7,"name":"n","outgoing":[],"incoming":[[1,)" + file + "]]}"),
            c.error);
    }
}

TEST(UserData, UriForms) {
    struct Case {
        std::string uri;
        std::string written_or_error;
    };
    // A Uri reads from an object or from a one-element array, and a missing `inner` counts as
    // null; whichever form was read, the object form is written. Unknown keys beside `inner` are
    // dropped. The variant inside `inner` must be an object with exactly one key, so a second key
    // is refused even when both names are known.
    const Case cases[] = {
        {R"({})", R"({"inner":null})"},
        {R"({"inner":null})", R"({"inner":null})"},
        {R"([null])", R"({"inner":null})"},
        {R"({"inner":{"AndroidUri":"content://x"},"other":[1,2]})",
         R"({"inner":{"AndroidUri":"content://x"}})"},
        {R"({"inner":"PathUri"})", "invalid type: unit variant, expected newtype variant"},
        {R"({"inner":{"WinUri":"x"}})",
         "unknown variant `WinUri`, expected one of `PathUri`, `AppleBookmarkUri`, "
         "`AppleFileUri`, `AndroidUri`"},
        {R"({"inner":{"PathUri":"x","AndroidUri":"y"}})", "expected value"},
        {R"({"inner":5})", "expected value"},
        {R"({"inner":null,"inner":null})", "duplicate field `inner`"},
        {R"([])", "invalid length 0, expected struct Uri with 1 element"},
    };
    for (const Case& c : cases) {
        Result<UserData, UserDataError> data =
            user_data_deserialize(with(R"("downloads_dir":)" + c.uri));
        // The outcome decides how the second column is used. A row with the wrong outcome still
        // fails: an error message is not found in the written text, and written JSON does not
        // equal an error message.
        if (!data.ok()) {
            EXPECT_EQ(data.error().message, c.written_or_error) << c.uri;
            continue;
        }
        std::string text = write(*data);
        EXPECT_NE(text.find(R"("downloads_dir":)" + c.written_or_error), std::string::npos)
            << c.uri << " -> " << text;
    }
}

TEST(UserData, EnumerationForms) {
    // The value goes in as raw JSON, so callers supply their own quotes and can pass objects,
    // numbers or null.
    auto text_with = [](std::string_view direction) {
        return R"({"uuid":7,"name":"n","incoming":[],"outgoing":[],"text_messages":[[1,{"peer":1,)"
               R"("ts":"2024-01-01T00:00:00Z","direction":)" +
               std::string(direction) +
               R"(,"text":"t","copied":true,"delivery_status":"Delivered"}]]})";
    };
    EXPECT_EQ(read_ok(text_with(R"("Outgoing")")).text_messages[0].second.direction,
              Direction::Outgoing);
    // A variant without data may also be written as an object with its name as the key and null as
    // the value.
    EXPECT_EQ(read_ok(text_with(R"({"Outgoing":null})")).text_messages[0].second.direction,
              Direction::Outgoing);
    struct Case {
        std::string value, error;
    };
    // Variant names are matched with case. An object form must hold null and nothing after it.
    const Case cases[] = {
        {R"("outgoing")", "unknown variant `outgoing`, expected `Incoming` or `Outgoing`"},
        {R"({"Outgoing":1})", "invalid type: integer `1`, expected unit"},
        {R"({"Outgoing":null,"x":null})", "expected value"},
        {"1", "expected value"},
        {"null", "expected value"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(text_with(c.value)), c.error) << c.value;

    // The same check for an enumeration with three variants, where the message lists the names
    // after "one of" and not with "or".
    const std::string sync_pause =
        R"({"uuid":7,"name":"n","outgoing":[],"incoming":[[1,{"peer":1,"name":"a","transferred":0,)"
        R"("sync_record":{"ts":"2024-01-01T00:00:00Z","action":"pause"},"ts":"2024-01-01T00:00:00Z"}]]})";
    EXPECT_EQ(read_error(sync_pause),
              "unknown variant `pause`, expected one of `Pause`, `Resume`, `Complete`");
}

TEST(UserData, TimeStamps) {
    // The text's time as a text message and as a sync record, each written back.
    auto texts = [](std::string_view ts) {
        // Copied because the + chain below joins strings and literals, not a string_view.
        std::string t(ts);
        return R"({"uuid":7,"name":"n","text_messages":[[1,{"peer":1,"ts":)" + t +
               R"(,"direction":"Incoming","text":"t","copied":true,"delivery_status":"Delivered"}]],)"
               R"("outgoing":[],"incoming":[[1,{"peer":1,"name":"a","transferred":0,"sync_record":{"ts":)" +
               t + R"(,"action":"Pause"},"ts":"2000-01-01T00:00:00Z"}]]})";
    };
    struct Case {
        std::string ts, text_time, sync_time;
    };
    // Times are turned into UTC: 10:15:40 at +02:00 becomes 08:15:40, and 08:15:40 at -01:30
    // becomes 09:45:40. Digits past the ninth are cut off, and a sync record is cut to
    // milliseconds, not rounded. The bytes e2 88 92 are the minus sign U+2212, accepted like a
    // hyphen; the literal is split after them because the digits that follow would otherwise be
    // read as part of the hex escape. A second of 60 is kept as a leap second.
    const Case cases[] = {
        {"2024-06-30 10:15:40.123456789+02:00", "2024-06-30T08:15:40.123456789Z",
         "2024-06-30T08:15:40.123Z"},
        {"2024-06-30t08:15:40.5z", "2024-06-30T08:15:40.500Z", "2024-06-30T08:15:40.500Z"},
        {" 2024 - 6 - 3T 8 : 5 : 4.000001 utc  ", "2024-06-03T08:05:04.000001Z",
         "2024-06-03T08:05:04Z"},
        {"2024-06-30T08:15:40.1234567891234-0130", "2024-06-30T09:45:40.123456789Z",
         "2024-06-30T09:45:40.123Z"},
        {"2024-06-30T08:15:40\xe2\x88\x92"
         "01 : 00",
         "2024-06-30T09:15:40Z", "2024-06-30T09:15:40Z"},
        {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z", "2016-12-31T23:59:60.500Z"},
        {"+12024-01-01T00:00:00Z", "+12024-01-01T00:00:00Z", "+12024-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        UserData data = read_ok(texts("\"" + c.ts + "\""));
        // After a failed read the lists are empty; read_ok has already recorded the failure.
        if (data.text_messages.empty()) continue;
        EXPECT_EQ(format_rfc3339(data.text_messages[0].second.ts), c.text_time) << c.ts;
        EXPECT_EQ(format_rfc3339(data.incoming[0].second.sync_record.ts), c.sync_time) << c.ts;
    }
    // Reuses Case with the expected message in text_time; sync_time is not looked at. 2023 is not
    // a leap year, so its February 29 is out of range, as are offset minutes of 60. Spaces are
    // allowed in places, but not between the seconds and the fraction, and a dot needs at least
    // one digit after it.
    const Case errors[] = {
        {"2024-06-30T08:15:40", "premature end of input", ""},
        {"2024-06-30T08:15:40Z x", "trailing input", ""},
        {"2024-06-30T08:15:40+02", "premature end of input", ""},
        {"2024-06-30X08:15:40Z", "input contains invalid characters", ""},
        {"2024-13-30T08:15:40Z", "input is out of range", ""},
        {"2023-02-29T08:15:40Z", "input is out of range", ""},
        {"2024-06-30T08:15:40+01:60", "input is out of range", ""},
        {"2024-06-30T08:15:40.Z", "input contains invalid characters", ""},
        {"2024-06-30T08:15:40 .5Z", "input contains invalid characters", ""},
        {"", "premature end of input", ""},
    };
    for (const Case& c : errors)
        EXPECT_EQ(read_error(texts("\"" + c.ts + "\"")), c.text_time) << c.ts;
    EXPECT_EQ(read_error(texts("5")),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

TEST(UserData, SyntaxErrorsWithPlace) {
    struct Case {
        std::string text, message;
        size_t line, column;
    };
    const std::string doc = std::string(minimal) + "}";
    const Case cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {" \n ", "EOF while parsing a value", 2, 1},
        {"\xef\xbb\xbf" + doc, "expected value", 1, 1},
        {doc + "x", "trailing characters", 1, doc.size() + 1},
        {doc + "\n\n {}", "trailing characters", 3, 2},
        {R"({"uuid":7)", "EOF while parsing an object", 1, 9},
        {R"({"uuid":7,)", "EOF while parsing a value", 1, 10},
        {R"({"uuid" 7})", "expected `:`", 1, 9},
        {R"({"uuid":7 "name":"n"})", "expected `,` or `}`", 1, 11},
        {R"({"uuid":7,})", "trailing comma", 1, 11},
        {R"({7:1})", "key must be a string", 1, 2},
        {R"({"uuid":tru})", "expected ident", 1, 12},
        {R"({"uuid":x})", "expected value", 1, 9},
        {R"({"name":"a\qb"})", "invalid escape", 1, 12},
        {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string",
         1, 11},
        {"{\"name\":\"a\xff\"}", "invalid unicode code point", 1, 11},
        {R"({"name":"\ud800x"})", "unexpected end of hex escape", 1, 15},
        {R"({"name":"\ud800\u0041"})", "lone leading surrogate in hex escape", 1, 21},
        {R"({"name":"\udc00"})", "lone leading surrogate in hex escape", 1, 15},
        {R"({"name":"abc)", "EOF while parsing a string", 1, 12},
        {R"({"x":[1,]})", "trailing comma", 1, 9},
        {R"({"x":[1 2]})", "expected `,` or `]`", 1, 9},
        {R"({"x":[1,)", "EOF while parsing a value", 1, 8},
        {R"({"incoming":[)", "EOF while parsing a list", 1, 13},
        {R"({"uuid",7})", "expected `:`", 1, 8},
        {"[7,\n\"n\" ,, ]", "expected value", 2, 6},
        {R"({"uuid":-})", "invalid number", 1, 10},
        // Too large for a double where the value is read into a field.
        {R"({"uuid":7,"name":"n","incoming":[],"outgoing":[],"prevent_screen_lock":1e400})",
         "number out of range", 1, 76},
    };
    for (const Case& c : cases) {
        Result<UserData, UserDataError> data = user_data_deserialize(c.text);
        // Stops the test here, because error() is read on the next lines.
        ASSERT_FALSE(data.ok()) << c.text;
        EXPECT_EQ(data.error().message, c.message) << c.text;
        EXPECT_EQ(data.error().line, c.line) << c.text;
        EXPECT_EQ(data.error().column, c.column) << c.text;
    }
    // The shape fault comes first when it comes before the broken JSON.
    EXPECT_EQ(read_error(R"({"uuid":"7","name":"n" x)"), "invalid number");
    // White space after the document is not counted as trailing characters.
    EXPECT_EQ(read_ok(doc + "\n").uuid, 7u);

    UserDataError error{"EOF while parsing a value", 1, 0};
    EXPECT_EQ(error.text(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(error.debug(), R"(Error("EOF while parsing a value", line: 1, column: 0))");
}

// An unknown key's value only has to be well-formed: a number no double holds is skipped as it
// stands, at the top and inside the records, while the same number read into a field is refused.
TEST(UserData, UnknownValuesAreSkippedWhateverTheirNumbers) {
    // The fourth value is an integer of 401 digits, also far above the largest double, about
    // 1.8e308, though it has no exponent.
    const std::string huge[] = {"1e400", "-1e400", "[1e999]", "1" + std::string(400, '0'),
                                "[0,{\"y\":-1e400}]"};
    for (const std::string& value : huge) {
        EXPECT_EQ(read_ok(with(R"("unknown":)" + value)).uuid, 7u) << value;
        // The unknown key stands between the two known ones, so `name` is only found if the skip
        // ends at exactly the right byte.
        UserData data =
            read_ok(with(R"("seen_devices":[{"id":3,"extra":)" + value + R"(,"name":"d"}])"));
        ASSERT_EQ(data.seen_devices.size(), 1u) << value;
        EXPECT_EQ(data.seen_devices[0].id, 3u);
        EXPECT_EQ(data.seen_devices[0].name, "d");
    }
    // Skipping still needs well-formed JSON.
    EXPECT_EQ(read_error(with(R"("unknown":[1e400 2])")), "expected `,` or `]`");
    EXPECT_EQ(read_error(with(R"("unknown":1e)")), "invalid number");
    // `id` is a known field, so 1e400 is not skipped here: the id reader stops after the 1 and the
    // object then finds an `e` where a separator should be.
    EXPECT_EQ(read_error(with(R"("seen_devices":[{"id":1e400,"name":"d"}])")),
              "expected `,` or `}`");
}

TEST(UserData, DeepUnknownValueIsRefused) {
    // Unbounded recursion over 100,000 nested arrays could run out of stack, so the reader has to
    // give up with an error. The 100 levels below, plus the object around them, must stay within
    // the limit.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(read_error(with(R"("unknown":)" + deep)), "recursion limit exceeded");
    std::string shallow = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(read_error(with(R"("unknown":)" + shallow)), "ok");
}

TEST(UserData, UnparsableVersionReadsAsAbsent) {
    // A version with two parts cannot be parsed, but that leaves the field empty and does not fail
    // the whole document.
    EXPECT_FALSE(read_ok(with(R"("last_run_version":"1.5")")).last_run_version.has_value());
    UserData data = read_ok(with(R"("last_run_version":"01.5.4.9")"));
    ASSERT_TRUE(data.last_run_version.has_value());
    // The text is kept as it stood, with its leading zero and fourth part, and not rebuilt from
    // the parsed numbers.
    EXPECT_EQ(data.last_run_version->text, "01.5.4.9");
}

TEST(UserData, StringEscapes) {
    UserData data;
    // 16 is the length in bytes, with the two-byte é counted as two.
    data.name = std::string("a\"b\\c\nd\x01\x7f/\xc3\xa9\b\f\r\t", 16);
    data.seen_devices.push_back({1, "\xff"});  // not UTF-8: written so that it reads back
    const std::string text = write(data);
    // Quotes, backslashes and control characters below 0x20 are escaped, while 0x7f, the slash and
    // é are written as they are. The middle literal is not a raw one, because hex escapes are not
    // processed in raw strings.
    EXPECT_NE(text.find(R"("name":"a\"b\\c\nd\u0001)"
                        "\x7f/\xc3\xa9"
                        R"(\b\f\r\t")"),
              std::string::npos)
        << text;
    UserData back = read_ok(text);
    EXPECT_EQ(back.name, data.name);
    EXPECT_EQ(back.seen_devices[0].name, "\xef\xbf\xbd");
    // The reader also takes escapes that the writer does not produce here. The pair d83d, de00
    // joins into U+1F600, which is the four bytes f0 9f 98 80.
    EXPECT_EQ(read_ok(with(R"("seen_devices":[{"id":1,"name":"\u00e9\ud83d\ude00\/"}])"))
                  .seen_devices[0]
                  .name,
              "\xc3\xa9\xf0\x9f\x98\x80/");
}

// -1 asks for output on one line, and false leaves non-ASCII characters unescaped. The replace
// handler puts U+FFFD for bytes that are not UTF-8, where the default handler would throw.
std::string library_json(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string is written as the JSON library writes it, so that a saved file stays the same bytes;
// it reads back as it was, a part that is not UTF-8 as one U+FFFD for each longest start of a
// character (or each byte that starts none).
TEST(UserData, StringsAreWrittenAsTheJsonLibraryWritesThem) {
    const std::string fffd = "\xef\xbf\xbd";
    // One character for each UTF-8 length, from one byte to four.
    const std::string valid = "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    struct Case {
        std::string text, json, back;
    };
    // In the row with e2 82 x c3 (, the bytes e2 82 begin a three-byte character that x cuts off,
    // so the two become one U+FFFD; c3 is cut off by the bracket and becomes another. In e0 80 80
    // the second byte cannot follow e0, so each byte is replaced by itself. Strings containing a
    // zero byte are given with a length, since a plain literal would end there.
    const Case cases[] = {
        {"", R"("")", ""},
        {"plain", R"("plain")", "plain"},
        {"a\"b\\c/", R"("a\"b\\c/")", "a\"b\\c/"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")",
         std::string("\0\x01\x0b\x1f", 4)},
        {valid, '"' + valid + '"', valid},
        {"\xff", '"' + fffd + '"', fffd},
        {"\x80\xbf", '"' + fffd + fffd + '"', fffd + fffd},
        {"\xc0\xaf", '"' + fffd + fffd + '"', fffd + fffd},                    // overlong
        {"\xe0\x80\x80", '"' + fffd + fffd + fffd + '"', fffd + fffd + fffd},  // overlong
        {"\xed\xa0\x80", '"' + fffd + fffd + fffd + '"', fffd + fffd + fffd},  // surrogate
        {"\xf4\x90\x80\x80", '"' + fffd + fffd + fffd + fffd + '"',
         fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\xe2\x82x\xc3(", '"' + fffd + "x" + fffd + "(\"", fffd + "x" + fffd + "("},
        {"a\xf0\x9f\x98", "\"a" + fffd + '"', "a" + fffd},
    };
    for (const Case& c : cases) {
        // Makes control bytes and broken UTF-8 readable in a failure message.
        const std::string shown = absl::CEscape(c.text);
        // Checks the table against the library first, so a failure here points to the expected
        // text and not to the writer.
        EXPECT_EQ(library_json(c.text), c.json) << shown;
        UserData data;
        data.name = c.text;
        const std::string written = write(data);
        // The comma after the value makes the match cover the whole string, closing quote
        // included.
        EXPECT_NE(written.find("\"name\":" + c.json + ","), std::string::npos) << shown;
        EXPECT_EQ(read_ok(written).name, c.back) << shown;
    }
}

// Every byte alone and before each edge of UTF-8's ranges, and three bytes from those edges (with
// a fourth after the start of a four-byte character).
TEST(UserData, ShortStringsAreWrittenAsTheJsonLibraryWritesThem) {
    const std::string unnamed = write(UserData{});
    // `"name":` is 7 bytes, so `at` is the opening quote of the empty name. Everything before `at`
    // and from `at` + 2 on is the document around the value.
    const std::size_t at = unnamed.find(R"("name":"")") + 7;
    // Includes both sides of the limits on a second byte, which depend on the first: after e0 it
    // starts at a0, after ed it ends at 9f, after f0 it starts at 90, and after f4 it ends at 8f.
    static constexpr unsigned char edges[] = {0x00, 0x1f, 0x22, 0x5c, 0x7f, 0x80, 0x8f, 0x90,
                                              0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                              0xe1, 0xed, 0xef, 0xf0, 0xf3, 0xf4, 0xf5, 0xff};
    std::vector<std::string> texts;
    for (int a = 0; a < 256; ++a) {
        texts.emplace_back(1, static_cast<char>(a));
        for (unsigned char b : edges) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (unsigned char a : edges) {
        for (unsigned char b : edges) {
            for (unsigned char c : edges) {
                const std::string three{static_cast<char>(a), static_cast<char>(b),
                                        static_cast<char>(c)};
                texts.push_back(three);
                // Only f0 to f4 can start a four-byte character, so other strings stop at three
                // bytes.
                if (a < 0xf0 || a > 0xf4) continue;
                // 80 and bf are the ends of the range for a continuation byte; 7f and c0 lie just
                // outside it.
                for (char d : {'\x7f', '\x80', '\xbf', '\xc0'}) texts.push_back(three + d);
            }
        }
    }
    for (const std::string& text : texts) {
        UserData data;
        data.name = text;
        // Compares the whole document, so a name that disturbed its surroundings would show too.
        // ASSERT stops at the first mismatch, as there are thousands of strings.
        ASSERT_EQ(write(data), unnamed.substr(0, at) + library_json(text) + unnamed.substr(at + 2))
            << absl::CEscape(text);
    }
}

// Random records written and read back are equal, but for what the file does not keep.
TEST(UserData, WriteThenReadGivesTheSameData) {
    std::mt19937_64 rng(42);
    auto id = [&] { return absl::MakeUint128(rng(), rng()); };
    // Up to 11 pieces, all valid UTF-8. A broken byte would come back as U+FFFD and the comparison
    // would fail.
    auto text = [&] {
        std::string s;
        for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
            static constexpr std::string_view alphabet[] = {
                "a", "Z", " ", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac"};
            s += alphabet[rng() % std::size(alphabet)];
        }
        return s;
    };
    auto time = [&] {
        // Seconds run from -1,000,000,000 to just under 3,000,000,000, so times before 1970 are
        // covered. The cast has to come before the subtraction, which would wrap around in
        // unsigned arithmetic.
        return *UtcTime::from_unix(static_cast<std::int64_t>(rng() % 4'000'000'000) - 1'000'000'000,
                                   static_cast<std::uint32_t>(rng() % 1'000'000'000));
    };
    for (int round = 0; round < 50; ++round) {
        UserData data = default_user_data();
        data.name = text();
        if (rng() % 2) data.downloads_dir = Uri{Uri::Inner{Uri::Form(rng() % 4), text()}};
        if (rng() % 2) data.prevent_screen_lock = rng() % 2 == 0;
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
            IncomingFile in;
            in.peer = id();
            in.name = text();
            in.transferred = rng();
            if (rng() % 2) in.size = rng();
            // Cut to milliseconds because the file keeps no more than that for a sync record; a
            // finer time would not compare equal after reading.
            in.sync_record = {time().truncated_to_millis(), SyncAction(rng() % 3)};
            in.ts = time();
            if (rng() % 2) in.partial_dir = Uri::from_path(text());
            data.incoming.emplace_back(rng(), in);
            OutgoingFile out;
            out.peer = id();
            out.name = text();
            out.size = in.size;
            out.transferred = rng();
            out.sync_record = in.sync_record;
            out.ts = time();
            out.uri = rng() % 2 ? Uri{} : Uri::from_path(text());
            // Written only when known; a file from before it came reads without it.
            if (rng() % 2)
                out.sent_version = FileVersion{rng(), static_cast<std::int64_t>(rng()),
                                               static_cast<std::int64_t>(rng() % 1'000'000'000)};
            // With only ten possible keys, two entries of a round can share one. The entries are a
            // list of pairs and not a map, so both must survive in their order.
            data.outgoing.emplace_back(rng() % 10, out);
            data.text_messages.emplace_back(
                rng(), TextMessage{id(), time(), Direction(rng() % 2), text(), rng() % 2 == 0,
                                   DeliveryStatus(rng() % 2)});
            data.seen_devices.push_back({id(), text()});
        }
        data.name_is_asked = rng() % 2;
        data.confirm_incoming_file_removal = rng() % 2;
        if (rng() % 2) data.last_run_version = *parse_version("1.5.+4");
        const std::string written = write(data);
        UserData back = read_ok(written);
        EXPECT_EQ(back, data) << written;
        // Needed besides the comparison above: equality of versions ignores their text, so only
        // the bytes show whether "1.5.+4" kept its plus sign.
        EXPECT_EQ(write(back), written);
    }
}

// A save writes the document a piece at a time: the pieces, however small, are the document's
// bytes, each at most the size asked for and short of it only where a string's next character
// takes more than is left.
TEST(UserData, PiecesMakeTheWholeDocument) {
    UserData data = read_ok(example);
    static constexpr std::string_view parts[] = {
        "a",    "\"",      "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xff", "\xe2\x82"};
    std::string mixed;
    for (std::size_t i = 0; mixed.size() < 20'000; i = (i * 7 + 3) % std::size(parts))
        mixed += parts[i];
    const UtcTime ts = *UtcTime::from_unix(1'700'000'000, 5);
    // Ends in the first two bytes of a three-byte character, so the writer meets the end of a
    // string in the middle of a character.
    data.name = "cut short \xe2\x82";
    data.text_messages.emplace_back(
        3, TextMessage{1, ts, Direction::Incoming, mixed, true, DeliveryStatus::NotDelivered});
    data.text_messages.emplace_back(
        4, TextMessage{1, ts, Direction::Incoming, "", false, DeliveryStatus::NotDelivered});
    data.seen_devices.push_back({2, std::string("\x01\x02", 2)});
    const std::string whole = write(data);

    for (std::size_t most :
         {std::size_t{6}, std::size_t{7}, std::size_t{13}, std::size_t{4096}, whole.size()}) {
        SCOPED_TRACE(most);
        UserDataPieces pieces(data);
        std::string joined;
        while (!pieces.done()) {
            std::string piece;
            pieces.next(piece, most);
            ASSERT_LE(piece.size(), most);
            joined += piece;
            // The last piece is exempt, since it may end early simply because the document does.
            if (!pieces.done()) {
                ASSERT_GT(piece.size() + longest_json_char, most);
            }
        }
        // A plain comparison keeps a failure from printing two documents of more than 20,000 bytes
        // each.
        EXPECT_TRUE(joined == whole);
    }
}

TEST(UserData, ReadBackDropsLiveState) {
    UserData data = default_user_data();
    IncomingFile in;
    in.peer = 1;
    in.name = "a";
    in.status = TransferState::Progress;
    in.error = TaError::other("x");
    in.mbytes_per_sec = 1.5f;
    // 1,234,567 ns is 1.234567 ms; the file keeps 1 ms of it, hence the 1,000,000 at the end.
    in.sync_record.ts = *UtcTime::from_unix(100, 1'234'567);
    data.incoming.emplace_back(1, in);
    // Copied into a value because the UserData it comes from is a temporary that is gone after
    // this statement. at() throws if the read failed and the list is empty.
    const IncomingFile back = read_ok(write(data)).incoming.at(0).second;
    EXPECT_EQ(back.status, TransferState::Paused);
    EXPECT_FALSE(back.error.has_value());
    EXPECT_FALSE(back.mbytes_per_sec.has_value());
    EXPECT_EQ(back.sync_record.ts.nanos(), 1'000'000u);
}

TEST(UserData, DefaultUserData) {
    UserData a = default_user_data(), b = default_user_data();
    EXPECT_NE(a.uuid, b.uuid);
    // "user-" is 5 characters and a UUID in text form is 36.
    EXPECT_EQ(a.name.size(), 41u);
    EXPECT_EQ(a.name.substr(0, 5), "user-");
    // In the text form of a UUID the version digit is at index 14, after 8 digits, a hyphen, 4
    // digits and another hyphen.
    EXPECT_EQ(a.name[5 + 14], '4') << "the name holds a version-4 UUID";
    EXPECT_EQ((absl::Uint128High64(a.uuid) >> 12) & 0xf, 4u) << "the id is a version-4 UUID";
    // The top two bits of the low half are the UUID's variant, binary 10.
    EXPECT_EQ(absl::Uint128Low64(a.uuid) >> 62, 2u);
    EXPECT_TRUE(a.confirm_incoming_file_removal);
    EXPECT_FALSE(a.name_is_asked);
    EXPECT_FALSE(a.downloads_dir || a.prevent_screen_lock || a.last_run_version);
    EXPECT_TRUE(a.incoming.empty() && a.outgoing.empty() && a.text_messages.empty() &&
                a.seen_devices.empty());
}

}  // namespace
}  // namespace tavirin

namespace tavirin {
namespace {

// Damaged files never crash the reader; whatever it accepts writes and reads back the same.
TEST(UserData, MutatedDocumentsNeverCrash) {
    std::mt19937_64 rng(7);
    // JSON's punctuation, the characters of its numbers and words, and two bytes that are not
    // UTF-8 by themselves. The uses below subtract 1 from sizeof to leave out the terminating
    // zero.
    static constexpr char interesting[] = "{}[],:\"\\0123456789-.eE+ tfnul\n\xff\xc3";
    for (int round = 0; round < 3000; ++round) {
        std::string text(example);
        // One to four changes a round, each made on the result of the one before: replace a byte,
        // erase up to 8, insert one, or cut the text off.
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
            const size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0:
                    text[at] = interesting[rng() % (sizeof interesting - 1)];
                    break;
                case 1:
                    text.erase(at, 1 + rng() % 8);
                    break;
                case 2:
                    text.insert(at, 1, interesting[rng() % (sizeof interesting - 1)]);
                    break;
                default:
                    text.resize(at);
            }
            // Stands after the switch, so it leaves the loop. Another change would take a
            // remainder by a size of zero. The empty text is still given to the reader.
            if (text.empty()) break;
        }
        Result<UserData, UserDataError> data = user_data_deserialize(text);
        if (!data.ok()) {
            EXPECT_FALSE(data.error().message.empty());
            EXPECT_GE(data.error().line, 1u);
            continue;
        }
        std::string written;
        user_data_serialize(*data, written);
        Result<UserData, UserDataError> again = user_data_deserialize(written);
        // The text was written from accepted data, so a refusal here means that the writer and the
        // reader disagree.
        ASSERT_TRUE(again.ok()) << written;
        EXPECT_EQ(*again, *data);
    }
}

}  // namespace
}  // namespace tavirin
