#include "process/record_filters.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavirin::process {
namespace {

OutgoingFile outgoing(SyncAction action, TransferState state, bool error = false) {
    OutgoingFile f;
    f.name = "f";
    f.sync_record.action = action;
    f.status = state;
    if (error) f.error = TaError::user_friendly("disk full");
    return f;
}

IncomingFile incoming(SyncAction action, TransferState state, bool error = false) {
    IncomingFile f;
    f.name = "f";
    f.sync_record.action = action;
    f.status = state;
    if (error) f.error = TaError::other("gone");
    return f;
}

TextMessage text(Direction direction, bool copied, DeliveryStatus status) {
    TextMessage t;
    t.text = "hi";
    t.direction = direction;
    t.copied = copied;
    t.delivery_status = status;
    return t;
}

TEST(RecordFilters, TransfersToResumeAndCompleted) {
    using A = SyncAction;
    using S = TransferState;
    // id: record; resumable ids 1 and 6, completed ids 3, 4 and 5, in list order.
    const OutgoingList out{
        {7, outgoing(A::Pause, S::Paused)},        {1, outgoing(A::Resume, S::Paused)},
        {2, outgoing(A::Resume, S::Paused, true)}, {3, outgoing(A::Complete, S::Progress, true)},
        {4, outgoing(A::Complete, S::Paused)},     {8, outgoing(A::Resume, S::Starting)},
        {9, outgoing(A::Resume, S::Progress)},     {5, outgoing(A::Complete, S::Stopping)},
        {6, outgoing(A::Resume, S::Paused)},
    };
    auto resumable = outgoing_to_resume(out);
    ASSERT_EQ(resumable.size(), 2u);
    EXPECT_EQ(resumable[0], out[1]);
    EXPECT_EQ(resumable[1].first, 6u);
    EXPECT_EQ(completed_outgoing(out), (std::vector<RecordId>{3, 4, 5}));

    IncomingList in;
    for (const auto& [id, f] : out) {
        IncomingFile g = incoming(f.sync_record.action, f.status, f.error.has_value());
        in.emplace_back(id, g);
    }
    auto in_resumable = incoming_to_resume(in);
    ASSERT_EQ(in_resumable.size(), 2u);
    EXPECT_EQ(in_resumable[0].first, 1u);
    EXPECT_EQ(in_resumable[1].first, 6u);
    EXPECT_EQ(completed_incoming(in), (std::vector<RecordId>{3, 4, 5}));

    EXPECT_TRUE(outgoing_to_resume({}).empty());
    EXPECT_TRUE(completed_incoming({}).empty());
}

TEST(RecordFilters, APeersSilenceIsAnErrorForNow) {
    // Only the silence that cut an attempt (a connect or answer that never came) and the
    // refusals for now (while another receive of the name ran, or while the receiver held as many
    // receives as it may) keep a transfer to resume; every other error waits for the user, and so
    // does a pause of the user.
    struct Case {
        TaError error;
        SyncAction action;
        bool resumed;
    };
    const Case cases[] = {
        {error_from_errno(ETIMEDOUT), SyncAction::Resume, true},
        {error_from_errno(ETIMEDOUT), SyncAction::Pause, false},
        {error_from_errno(ECONNRESET), SyncAction::Resume, false},
        {error_from_errno(EPIPE), SyncAction::Resume, false},
        {TaError::other("no byte came in time"), SyncAction::Resume, false},
        {TaError::user_friendly("Connection timed out (os error 110)"), SyncAction::Resume, false},
        {TaError::other("[2] canceled"), SyncAction::Resume, true},
        {TaError::other("[2] canceled"), SyncAction::Pause, false},
        {TaError::user_friendly("[2] canceled"), SyncAction::Resume, false},
        {TaError::user_friendly("already exists"), SyncAction::Resume, false},
        {TaError::user_friendly("too many files at once"), SyncAction::Resume, true},
        {TaError::user_friendly("too many files at once"), SyncAction::Pause, false},
        {TaError::other("too many files at once"), SyncAction::Resume, false},
        {TaError::user_friendly("too many open receives"), SyncAction::Resume, false},
        // The same refusal from the gRPC peer service, also for a receive it gave up.
        {TaError::other("too many open receives"), SyncAction::Resume, true},
        {TaError::other("too many open receives"), SyncAction::Pause, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(error_debug(c.error));
        OutgoingFile out = outgoing(c.action, TransferState::Paused);
        out.error = c.error;
        IncomingFile in = incoming(c.action, TransferState::Paused);
        in.error = c.error;
        EXPECT_EQ(outgoing_to_resume({{1, out}}).size(), c.resumed ? 1u : 0u);
        EXPECT_EQ(incoming_to_resume({{1, in}}).size(), c.resumed ? 1u : 0u);
    }
}

TEST(RecordFilters, Texts) {
    using D = Direction;
    using S = DeliveryStatus;
    const TextList list{
        {1, text(D::Outgoing, false, S::NotDelivered)},  // to deliver
        {2, text(D::Outgoing, false, S::Delivered)},     // finished
        {3, text(D::Incoming, false, S::NotDelivered)},  // to copy
        {4, text(D::Incoming, true, S::NotDelivered)},   // finished
        {5, text(D::Outgoing, true, S::NotDelivered)},   // to deliver, and finished (copied)
        {6, text(D::Incoming, false, S::Delivered)},     // to copy
    };
    auto deliver = texts_to_deliver(list);
    ASSERT_EQ(deliver.size(), 2u);
    EXPECT_EQ(deliver[0], list[0]);
    EXPECT_EQ(deliver[1].first, 5u);
    auto copy = texts_to_copy(list);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[0].first, 3u);
    EXPECT_EQ(copy[1].first, 6u);
    EXPECT_EQ(finished_texts(list), (std::vector<RecordId>{2, 4, 5}));
    EXPECT_TRUE(texts_to_copy({}).empty());
}

}  // namespace
}  // namespace tavirin::process
