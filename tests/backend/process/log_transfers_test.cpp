// The change log of the transfer lists: each line shows what changed, in the records' debug
// form, never the whole list again.
#include <gtest/gtest.h>

#include "backend/core/storage_fixture.hpp"
#include "backend/process/background_fixture.hpp"
#include "core/records_debug.hpp"
#include "process/tasks.hpp"

namespace tavirin::process::testing {
namespace {

using testing_storage::incoming_file;
using testing_storage::outgoing_file;

class LogTransfersTest : public BackgroundTest {
protected:
    // Waits for the line and answers whether it came.
    bool logged(const std::string& text) {
        return wait_until([&] { return log.has(text); });
    }
    template <class Entry>
    static std::string line(const char* prefix, const Entry& entry) {
        return std::string("trace [") + prefix + "] [" + debug_string(entry) + "]";
    }
};

TEST_F(LogTransfersTest, IncomingLinesShowOnlyWhatChanged) {
    storage->restore_incoming({{1, incoming_file(peer_id, "restored")}});
    start(log_incoming_files(storage));
    ASSERT_TRUE(logged(line("log_incoming_files", *storage->incoming_by_id(1).begin())));

    // Many records, each added on its own: every line holds the new one alone.
    const std::string long_name(200, 'n');
    for (int i = 0; i < 60; ++i) {
        const auto entry =
            storage->get_or_insert_incoming(incoming_file(peer_id, long_name + std::to_string(i)));
        ASSERT_TRUE(logged(line("log_incoming_files", entry))) << i;
    }
    ASSERT_TRUE(storage->set_incoming_state(5, TransferState::Starting));
    ASSERT_TRUE(logged(line("log_incoming_files", *storage->incoming_by_id(5).begin())));
    // Both in one change of the list: one line names them.
    (void)storage->remove_incoming_if({3, 1}, [](RecordId, const IncomingFile&) { return true; });
    ASSERT_TRUE(logged("trace [log_incoming_files] removed [1, 3]"));

    const std::size_t one_record = debug_string(*storage->incoming_by_id(5).begin()).size();
    for (const auto& l : log.lines()) EXPECT_LT(l.text.size(), 2 * one_record + 64) << l.text;
}

TEST_F(LogTransfersTest, OutgoingLinesShowOnlyWhatChanged) {
    start(log_outgoing_files(storage));
    ASSERT_TRUE(logged("trace [log_outgoing_files] []"));
    const RecordId first = storage->add_outgoing(outgoing_file(peer_id, "a.txt"));
    ASSERT_TRUE(logged(line("log_outgoing_files", *storage->outgoing_by_id(first).begin())));
    const RecordId second = storage->add_outgoing(outgoing_file(peer_id, "b.txt"));
    ASSERT_TRUE(logged(line("log_outgoing_files", *storage->outgoing_by_id(second).begin())));
    storage->set_outgoing_size(first, 77);
    ASSERT_TRUE(logged(line("log_outgoing_files", *storage->outgoing_by_id(first).begin())));
    storage->remove_outgoing(second);
    ASSERT_TRUE(logged("trace [log_outgoing_files] removed [2]"));
}

}  // namespace
}  // namespace tavirin::process::testing
