// Text delivery and clipboard copies against a device played by the test over loopback.
#include <set>

#include "api2/connection.hpp"
#include "async/select.hpp"
#include "backend/process/background_fixture.hpp"
#include "core/memory_stream.hpp"
#include "core/proto_codec.hpp"
#include "core/vocabulary_conv.hpp"
#include "process/api2_request.hpp"
#include "process/tasks.hpp"

namespace tavirin::process::testing {
namespace {

class TextTest : public BackgroundTest {
protected:
    RecordId add_outgoing(std::string text, DeviceId to = peer_id) {
        TextMessage message;
        message.peer = to;
        message.ts = UtcTime::now();
        message.direction = Direction::Outgoing;
        message.text = std::move(text);
        return storage->add_text(std::move(message));
    }
    RecordId add_incoming(std::string text) {
        TextMessage message;
        message.peer = peer_id;
        message.ts = UtcTime::now();
        message.direction = Direction::Incoming;
        message.text = std::move(text);
        return storage->add_text(std::move(message));
    }
    std::optional<TextMessage> text(RecordId id) {
        for (auto& [key, message] : storage->subscribe_texts().get())
            if (key == id) return message;
        return std::nullopt;
    }
    bool delivered(RecordId id) {
        auto found = text(id);
        return found && found->delivery_status == DeliveryStatus::Delivered;
    }
    static api2::Msg rep() {
        api2::Msg msg;
        msg.mutable_send_message_rep();
        return msg;
    }
    static api2::Msg error_answer(std::optional<TaError> error) {
        api2::Msg msg;
        if (error)
            *msg.mutable_error() = error_to_proto(*error);
        else
            msg.mutable_error();  // a TaError without a kind
        return msg;
    }
};

TEST_F(TextTest, ThreeTextsGoOneAfterTheOtherWithTheirOwnIdsAndTimes) {
    Stream device = connect(peer_id, "peer");
    std::map<std::string, RecordId> ids;
    for (std::string t : {"one", "two", "three"}) ids[t] = add_outgoing(t);
    start(deliver_text_messages(storage));

    std::set<std::uint64_t> message_ids;
    for (int i = 0; i < 3; ++i) {
        api2::Msg request = read(device);
        ASSERT_TRUE(request.has_send_message_req());
        const auto& req = request.send_message_req();
        ASSERT_TRUE(ids.contains(req.text()));
        EXPECT_EQ(req.ts().inner(), timestamp_millis(text(ids[req.text()])->ts));
        EXPECT_TRUE(message_ids.insert(request.id()).second) << "ids are fresh";
        // One request in flight: nothing more comes before this one is answered.
        EXPECT_FALSE(recv_within(device.reader, std::chrono::milliseconds(100)));
        answer(device, request.id(), rep());
        ASSERT_TRUE(wait_until([&] { return delivered(ids[req.text()]); }));
    }
    EXPECT_FALSE(recv_within(device.reader, std::chrono::milliseconds(100)))
        << "the pass after the last mark finds nothing";
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TextTest, ErrorAnswersAreLoggedAndTheTextTriedAtTheNextChange) {
    struct Case {
        const char* name;
        std::optional<TaError> error;
        std::string line;
    };
    const Case cases[] = {
        {"peer error", TaError::user_friendly("full"),
         "error failed to deliver text message, UserFriendly(\"full\")"},
        {"kindless error", std::nullopt, "error failed to deliver text message, Other(\"\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLog lines;
        auto texts = storage->subscribe_texts();
        Stream device = connect(peer_id, "peer");
        const RecordId id = add_outgoing("hello");
        auto task = async::spawn(rt(), deliver_text_messages(storage));
        api2::Msg first = read(device);
        answer(device, first.id(), error_answer(c.error));
        ASSERT_TRUE(wait_until([&] { return lines.count(c.line) == 1; }));
        EXPECT_FALSE(delivered(id));
        EXPECT_FALSE(recv_within(device.reader, std::chrono::milliseconds(100)))
            << "no retry without a change";

        // Any change of the list brings the next attempt; the task went on.
        add_incoming("unrelated");
        api2::Msg again = read(device);
        ASSERT_TRUE(again.has_send_message_req());
        EXPECT_EQ(again.send_message_req().text(), "hello");
        EXPECT_NE(again.id(), first.id());
        answer(device, again.id(), rep());
        ASSERT_TRUE(wait_until([&] { return delivered(id); }));
        EXPECT_EQ(lines.lines().size(), 1u);
        task.abort();
        storage->remove_text(id);
        (void)storage->take_connections(std::nullopt);
    }
}

// A peer that refuses a text for the moment gets it again by itself, with nothing else
// changing: no other text, no other device.
TEST_F(TextTest, ATextRefusedForTheMomentIsTriedAgainByItself) {
    const TaError for_the_moment[] = {
        TaError::user_friendly("too many texts at once, send it again later"),
        TaError::user_friendly("connection lost"),
    };
    for (const TaError& error : for_the_moment) {
        SCOPED_TRACE(error_debug(error));
        Stream device = connect(peer_id, "peer");
        const RecordId id = add_outgoing("hello");
        auto task = async::spawn(rt(), deliver_text_messages(storage));
        api2::Msg first = read(device);
        answer(device, first.id(), error_answer(error));
        api2::Msg again = read(device, std::chrono::seconds(10));
        ASSERT_TRUE(again.has_send_message_req()) << "the text was not tried again";
        EXPECT_EQ(again.send_message_req().text(), "hello");
        answer(device, again.id(), rep());
        ASSERT_TRUE(wait_until([&] { return delivered(id); }));
        EXPECT_FALSE(recv_within(device.reader, std::chrono::milliseconds(1500)))
            << "a delivered text is not sent again";
        task.abort();
        storage->remove_text(id);
        (void)storage->take_connections(std::nullopt);
    }
}

// A text the device can never take is not sent again, neither by itself nor at the next
// change: the error is in the log once, and the texts after it still go.
TEST_F(TextTest, ATextThatCanNeverBeTakenIsNotSentAgain) {
    const TaError never = TaError::user_friendly("the text is too long for this device to take");
    Stream device = connect(peer_id, "peer");
    const RecordId id = add_outgoing("too long");
    start(deliver_text_messages(storage));
    api2::Msg first = read(device);
    answer(device, first.id(), error_answer(never));
    ASSERT_TRUE(wait_until([&] {
        return log.count("error failed to deliver text message, " + error_debug(never)) == 1;
    }));

    const RecordId next = add_outgoing("next");
    api2::Msg second = read(device);
    EXPECT_EQ(second.send_message_req().text(), "next");
    answer(device, second.id(), rep());
    ASSERT_TRUE(wait_until([&] { return delivered(next); }));
    EXPECT_FALSE(recv_within(device.reader, std::chrono::milliseconds(1500)))
        << "the text was sent again";
    EXPECT_FALSE(delivered(id));
    EXPECT_EQ(log.lines().size(), 1u);
}

// Texts written while their device is away go in the order written once it comes, whatever
// the list's order became meanwhile (a text from the device put on the clipboard publishes it
// whole), and one refused for the moment holds those after it until it is taken.
TEST_F(TextTest, TextsGoInTheOrderWrittenAndARefusedOneHoldsTheLaterOnes) {
    struct Case {
        const char* name;
        bool clipboard_meanwhile;
        bool refuse_first;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"a text from the device copied meanwhile",
         true,
         false,
         {"one", "two", "three", "four", "five"}},
        {"the first refused for the moment",
         false,
         true,
         {"one", "one", "two", "three", "four", "five"}},
        {"both", true, true, {"one", "one", "two", "three", "four", "five"}},
    };
    const TaError full = TaError::user_friendly("too many texts at once, send it again later");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordId> ids;
        for (std::string t : {"one", "two", "three", "four", "five"})
            ids.push_back(add_outgoing(std::move(t)));
        if (c.clipboard_meanwhile) storage->mark_text_copied(add_incoming("from the device"));
        Stream device = connect(peer_id, "peer");
        auto task = async::spawn(rt(), deliver_text_messages(storage));
        std::vector<std::string> requests;
        bool refused = false;
        while (requests.size() < c.requests.size()) {
            api2::Msg request = read(device, std::chrono::seconds(10));
            if (!request.has_send_message_req()) break;
            requests.push_back(request.send_message_req().text());
            const bool refuse = c.refuse_first && !refused;
            refused = true;
            answer(device, request.id(), refuse ? error_answer(full) : rep());
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_TRUE(wait_until([&] {
            return std::all_of(ids.begin(), ids.end(), [&](RecordId id) { return delivered(id); });
        }));
        task.abort();
        for (auto& [id, text] : storage->subscribe_texts().get()) storage->remove_text(id);
        (void)storage->take_connections(std::nullopt);
    }
}

TEST_F(TextTest, ATextWaitsForItsDeviceAndAClosedConnectionIsConnectionLost) {
    const RecordId id = add_outgoing("later");
    start(deliver_text_messages(storage));
    Stream device = connect(peer_id, "peer");  // the new device list starts the pass
    api2::Msg request = read(device);
    ASSERT_TRUE(request.has_send_message_req());

    // The device goes away before it answers: the wait ends, the text stays for later.
    device = Stream();
    ASSERT_TRUE(wait_until([&] {
        return log.count(
                   "error failed to deliver text message, UserFriendly(\"connection lost\")") == 1;
    }));
    EXPECT_FALSE(delivered(id));

    Stream back = connect(peer_id, "peer");
    api2::Msg retry = read(back);
    ASSERT_TRUE(retry.has_send_message_req());
    answer(back, retry.id(), rep());
    ASSERT_TRUE(wait_until([&] { return delivered(id); }));
}

TEST_F(TextTest, AStaleCopyIsNeitherSentNorMarkedOnceItsIdIsTaken) {
    // Two texts to one device: the first asked holds its answer while the user removes both
    // texts and writes two new ones, which stand under their ids.
    Stream device = connect(peer_id, "peer");
    const RecordId a = add_outgoing("A");
    const RecordId b = add_outgoing("B");
    start(deliver_text_messages(storage));
    api2::Msg first = read(device);
    ASSERT_TRUE(first.has_send_message_req());
    storage->remove_text(a);
    storage->remove_text(b);
    // A run never gives an id out twice; a load may put other texts under them.
    const RecordId made_c = add_outgoing("C");
    const RecordId made_d = add_outgoing("D");
    const TextMessage text_c = storage->text_by_id(made_c).at(0).second;
    const TextMessage text_d = storage->text_by_id(made_d).at(0).second;
    storage->remove_text(made_c);
    storage->remove_text(made_d);
    const RecordId c = a;
    const RecordId d = b;
    storage->restore_texts({{c, text_c}, {d, text_d}});

    answer(device, first.id(), rep());
    // The removed text is never sent, and the first answer marks nothing.
    api2::Msg next = read(device);
    const std::string sent = next.send_message_req().text();
    EXPECT_TRUE(sent == "C" || sent == "D") << sent;
    EXPECT_FALSE(delivered(c));
    EXPECT_FALSE(delivered(d));
    answer(device, next.id(), rep());
    api2::Msg last = read(device);
    EXPECT_NE(last.send_message_req().text(), sent);
    answer(device, last.id(), rep());
    EXPECT_TRUE(wait_until([&] { return delivered(c) && delivered(d); }));
}

TEST_F(TextTest, ARequestEndsOnSilenceOrWhenNoConnectionTakesIt) {
    Stream device = connect(peer_id, "peer");
    auto known = storage->device_by_id(peer_id);
    ASSERT_TRUE(known && known->connection);
    api2::Msg request;
    request.mutable_send_message_req()->set_text("x");
    auto silent =
        async::block_on(rt(), request_device(*known, request, {api2::Msg::kSendMessageRep},
                                             std::chrono::milliseconds(200)));
    ASSERT_TRUE(silent.ok());
    ASSERT_FALSE(*silent);
    EXPECT_EQ(silent->error(), TaError::user_friendly("connection lost"));
    EXPECT_TRUE(read(device).has_send_message_req()) << "the unanswered request went out";

    // An answer of another kind under the request's id is passed over.
    auto pending = async::spawn(rt(), request_device(*known, request, {api2::Msg::kSendMessageRep},
                                                     std::chrono::seconds(5)));
    api2::Msg sent = read(device);
    api2::Msg wrong;
    wrong.mutable_recv_task_rep();
    answer(device, sent.id(), wrong);
    answer(device, sent.id(), rep());
    auto answered = pending.wait();
    ASSERT_TRUE(answered.ok() && *answered);
    EXPECT_TRUE((*answered)->has_send_message_rep());

    // A connection that ended while the pass held its copy: no writer takes the request.
    device = Stream();
    ASSERT_TRUE(wait_until([&] { return known->connection->is_closed(); }));
    auto untaken = async::block_on(rt(), request_device(*known, request, {}));
    ASSERT_TRUE(untaken.ok());
    ASSERT_FALSE(*untaken);
    EXPECT_EQ(untaken->error(), TaError::user_friendly("connection lost"));
}

// The device end of a slow link: reads `count` bytes (whole_frame: the frame its length
// announces), a piece at a time, one piece every `every`, and notes when its last piece came.
constexpr std::size_t whole_frame = 0;
struct SlowReader {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point last_byte;
};
asio::awaitable<SlowReader> read_slowly(StreamReader& reader, std::size_t count,
                                        std::chrono::milliseconds every) {
    constexpr std::size_t piece = 16 * 1024;
    SlowReader read;
    const bool whole = count == whole_frame;
    if (whole) count = 4;
    read.bytes.resize(count);
    for (std::size_t at = 0; at < count;) {
        const std::size_t want = whole && at < 4 ? 4 - at : std::min(piece, count - at);
        auto [ec, n] = co_await reader.read_some(asio::buffer(read.bytes.data() + at, want));
        if (ec) break;
        at += n;
        if (whole && at == 4 && count == 4) {
            const auto& b = read.bytes;
            count = 4 + ((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                         (std::size_t{b[2]} << 8) | std::size_t{b[3]});
            read.bytes.resize(count);
        }
        read.last_byte = std::chrono::steady_clock::now();
        co_await async::sleep(every);
    }
    co_return read;
}

// A request whose frame takes several limits to cross is answered: the wait for the answer
// counts from its last byte, and the writer is never stopped mid-frame. One that is never
// answered, or that stalls, still ends a limit after its last byte moved.
TEST_F(TextTest, TheAnswerIsDueALimitAfterTheRequestsLastByte) {
    using Clock = std::chrono::steady_clock;
    constexpr auto limit = std::chrono::milliseconds(300);
    const std::string text(1 << 20, 't');
    std::vector<std::uint8_t> frame;
    {
        api2::Msg probe;
        probe.set_id(1);
        probe.mutable_send_message_req()->set_text(text);
        ASSERT_FALSE(api2::encode_frame(probe, frame));
    }
    struct Case {
        const char* what;
        std::size_t read;  // of the frame's bytes, before the device end stops reading
        bool answered;
    };
    const Case cases[] = {
        {"answered after a slow crossing", whole_frame, true},
        {"never answered", whole_frame, false},
        {"stalled mid-frame", frame.size() / 2, false},
    };
    DeviceId id = peer_id;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A device of its own each time, over a narrow link: the writer waits for the device
        // end to read.
        ++id;
        auto [ours, theirs] = memory_stream_pair(16 * 1024);
        ASSERT_TRUE(
            storage->attach_connection(id, "peer", {make_stream(ours), api2::testing::loopback}));
        Stream device = make_stream(theirs);
        auto known = storage->device_by_id(id);
        ASSERT_TRUE(known && known->connection);
        api2::Msg request;
        request.mutable_send_message_req()->set_text(text);
        auto asking = async::spawn(
            rt(), request_device(*known, request, {api2::Msg::kSendMessageRep}, limit));
        // About 1.3 s for the whole frame: cut at the limit after its publication, it fails.
        auto reading =
            async::spawn(rt(), read_slowly(device.reader, c.read, std::chrono::milliseconds(20)));
        // A writer stopped mid-frame never sends the rest.
        if (!wait_until([&] { return reading.is_finished(); }, std::chrono::seconds(10))) {
            reading.abort();
            (void)reading.wait();
            asking.abort();
            (void)asking.wait();
            FAIL() << "the request's frame stopped coming";
        }
        auto read = reading.wait();
        ASSERT_TRUE(read.ok());
        if (c.answered) {
            api2::Msg got;
            ASSERT_TRUE(decode_into(std::span<const std::uint8_t>(read->bytes).subspan(4), got));
            EXPECT_EQ(got.send_message_req().text(), text);
            answer(device, got.id(), rep());
        }
        auto outcome = asking.wait();
        const auto ended = Clock::now();
        ASSERT_TRUE(outcome.ok());
        if (c.answered) {
            ASSERT_TRUE(*outcome);
            EXPECT_TRUE((*outcome)->has_send_message_rep());
        } else {
            ASSERT_FALSE(*outcome);
            EXPECT_EQ(outcome->error(), TaError::user_friendly("connection lost"));
            // The link holds a piece that the device end takes a little later.
            EXPECT_GE(ended - read->last_byte, limit - std::chrono::milliseconds(100));
            EXPECT_LT(ended - read->last_byte, limit + std::chrono::seconds(3));
        }
    }
}

// The platform of the fake, with a clipboard that fails on request.
class FailingClipboardOs final : public fakes::FakeOs {
public:
    std::vector<std::string> copies() const {
        std::lock_guard lock(copies_mutex_);
        return copies_;
    }
    asio::awaitable<Result<void>> copy_to_clipboard(std::string text) override {
        std::lock_guard lock(copies_mutex_);
        copies_.push_back(text);
        if (text.starts_with("fail")) co_return TaError::other("no clipboard");
        co_return Result<void>{};
    }

private:
    mutable std::mutex copies_mutex_;
    std::vector<std::string> copies_;
};

// A text of peer 1 added to `storage`; its id.
RecordId add_text(Storage& storage, std::string text, Direction direction) {
    TextMessage message;
    message.peer = 1;
    message.direction = direction;
    message.text = std::move(text);
    return storage.add_text(std::move(message));
}

TEST(CopyMessages, EveryIncomingTextOnceAFailureIncludedAndNoOutgoingOne) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2, .blocking_threads = 1});
    ProcessLog log;
    auto os = std::make_shared<FailingClipboardOs>();
    auto storage = std::make_shared<Storage>(async::Signal(), os);
    add_text(*storage, "first", Direction::Incoming);
    add_text(*storage, "fail once", Direction::Incoming);
    add_text(*storage, "mine", Direction::Outgoing);
    auto task = async::spawn(runtime.handle(), copy_messages(storage));
    auto all_copied = [&] {
        for (auto& [id, text] : storage->subscribe_texts().get())
            if (text.direction == Direction::Incoming && !text.copied) return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_copied));
    add_text(*storage, "second pass", Direction::Incoming);
    ASSERT_TRUE(wait_until([&] { return os->copies().size() == 3 && all_copied(); }));

    auto copies = os->copies();
    std::sort(copies.begin() + 0, copies.begin() + 2);
    EXPECT_EQ(copies, (std::vector<std::string>{"fail once", "first", "second pass"}))
        << "each incoming text once, the failed one not again, the outgoing one never";
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.count("error failed to copy to clipboard, Other { no clipboard }"), 1u);
    task.abort();
    runtime.shutdown();
}

// Texts that came while the clipboard task was busy go to it in the order they came, whatever
// the list's order became meanwhile (a text delivered publishes it whole): the clipboard ends
// on the last one.
TEST(CopyMessages, TextsGoToTheClipboardInTheOrderTheyCame) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2, .blocking_threads = 1});
    auto os = std::make_shared<FailingClipboardOs>();
    auto storage = std::make_shared<Storage>(async::Signal(), os);
    const std::vector<std::string> came = {"one", "two", "three", "four", "five"};
    for (const std::string& text : came) add_text(*storage, text, Direction::Incoming);
    storage->mark_text_delivered(add_text(*storage, "mine", Direction::Outgoing));
    auto task = async::spawn(runtime.handle(), copy_messages(storage));
    ASSERT_TRUE(wait_until([&] { return os->copies().size() == came.size(); }));
    EXPECT_EQ(os->copies(), came);
    task.abort();
    runtime.shutdown();
}

}  // namespace
}  // namespace tavirin::process::testing
