// What survives a clean stop and start: a paused transfer on both sides and a text still
// waiting for its device, each listed as before; the waiting text is delivered once both run.
#include <regex>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

class Persistence : public Backends {};

// A's summary with its file's row as stopped, whether paused or waiting to go on by itself:
// which of the two A shows hangs on how it heard of B's Pause and stop (an attempt that B's
// stop cut keeps its error until A stops, and no error is kept across a start).
std::vector<std::string> stopped_rows(std::vector<std::string> lines) {
    static const std::regex paused_or_waiting(" status [02] ");
    for (auto& line : lines)
        line = std::regex_replace(line, paused_or_waiting, " status stopped ");
    return lines;
}

TEST_F(Persistence, PausedTransfersAndWaitingTextsAreListedAsBefore) {
    const std::string name = "kept.bin";
    const std::string text = "waiting for B";
    ASSERT_TRUE(start_pair());
    const DeviceId a = id(0);
    const DeviceId b = id(1);
    limit_rate(0, "100mbit");
    const auto source = make_file(0, name, 48u << 20);

    std::vector<std::string> before_b;
    {
        auto received = control(1).chat(a);
        const auto sent = control(0).send_file(b, source.string());
        ASSERT_TRUE(sent.ok()) << error_text(sent);
        const auto moving = received->wait([&](const cli::ChatRep& chat) {
            auto file = find_file(chat, name, voc::incoming);
            return file && file->file().file_transferred() > 0;
        });
        ASSERT_TRUE(moving) << logs();
        const auto paused =
            control(1).pause_incoming(find_file(*moving, name, voc::incoming)->id());
        ASSERT_TRUE(paused.ok()) << error_text(paused);
        const auto stopped = received->wait([&](const cli::ChatRep& chat) {
            auto file = find_file(chat, name, voc::incoming);
            return file && file->file().transfer_status() == voc::paused;
        }, 20s, received->from_latest());
        ASSERT_TRUE(stopped) << logs();
        before_b = summary(*stopped, true);
    }

    stop(1);
    // Once A has seen B go, the text waits for B.
    {
        auto peers = control(0).peers();
        ASSERT_TRUE(peers->wait([&](const cli::PeersRep& rep) { return !find_peer(rep, b); }))
            << logs();
    }
    const auto waiting = control(0).send_text(b, text);
    EXPECT_EQ(error_text(waiting), "sending will continue when connected");
    std::vector<std::string> before_a;
    {
        auto chat = control(0).chat(b);
        const auto listed = chat->wait([&](const cli::ChatRep& rep) {
            auto file = find_file(rep, name, voc::outgoing);
            // Paused, or waiting to go on by itself where B's Pause had not reached A yet.
            return find_text(rep, text, voc::outgoing) && file &&
                   (file->file().transfer_status() == voc::paused ||
                    file->file().transfer_status() == voc::indeterminate);
        });
        ASSERT_TRUE(listed) << logs();
        before_a = stopped_rows(summary(*listed));
    }
    stop(0);

    ASSERT_TRUE(start(0));
    {
        // B is still down: A's chat is its stored state alone.
        const auto after = control(0).chat(b)->wait([](const cli::ChatRep&) { return true; });
        ASSERT_TRUE(after);
        EXPECT_EQ(stopped_rows(summary(*after)), before_a) << logs();
    }

    ASSERT_TRUE(start(1));
    auto chat_b = control(1).chat(a);
    const auto first = chat_b->wait([](const cli::ChatRep&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(summary(*first, true), before_b);
    // Both running again: the waiting text reaches B.
    EXPECT_TRUE(chat_b->wait([&](const cli::ChatRep& chat) {
        return find_text(chat, text, voc::incoming).has_value();
    }, 30s)) << logs();
}

}  // namespace
}  // namespace tavirin::e2e
